#include "internal/mux/stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/mux/session.hpp"
#include "internal/base/waiter.hpp"

namespace quorvane::mux {

namespace {
// Small payloads are gathered into chunks of at least this capacity.
constexpr std::size_t kChunkCapacity = 16384;
}  // namespace

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id, StreamState state)
    : session_(std::move(session)),
      id_(id),
      state_(state),
      recvWindow_(kInitialStreamWindow),
      sendWindow_(kInitialStreamWindow),
      readWake_(session_->executor()),
      writeWake_(session_->executor()),
      closeTimer_(session_->executor()) {}

Stream::~Stream() = default;

asio::any_io_executor Stream::executor() { return session_->executor(); }

// A cancel posts the parked coroutine's resumption; without a parked
// coroutine there is nothing to wake (one wake per loop turn, not per frame).
void Stream::wakeReader() {
  if (readerParked_) readWake_.cancel();
}
void Stream::wakeWriter() {
  if (writerParked_) writeWake_.cancel();
}

void Stream::setReadDeadline(Clock::time_point t) {
  readDeadline_ = t;
  wakeReader();
}

void Stream::setWriteDeadline(Clock::time_point t) {
  writeDeadline_ = t;
  wakeWriter();
}

// ---- receiving side (called by the session's receiving coroutine) ----------------

void Stream::appendSmall(std::span<const std::byte> data) {
  if (chunks_.empty() || chunks_.back().cap - chunks_.back().size < data.size()) {
    std::size_t cap = std::max(kChunkCapacity, data.size());
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<std::byte[]>(cap), 0, cap});
  }
  auto& back = chunks_.back();
  std::memcpy(back.data.get() + back.size, data.data(), data.size());
  commit(data.size());
}

void Stream::appendChunk(std::unique_ptr<std::byte[]> data, std::size_t n) {
  chunks_.push_back(Chunk{std::move(data), 0, n});
  commit(n);
}

void Stream::letGo() {
  userGone_ = true;
  // Credit for these bytes is never returned: the peer's window shrinks
  // by what it sent, exactly as if they were still buffered.
  chunks_.clear();
  frontOffset_ = 0;
  buffered_ = 0;
}

void Stream::commit(std::size_t n) {
  chunks_.back().size += n;
  buffered_ += n;
  recvWindow_ -= static_cast<std::uint32_t>(n);
  wakeReader();
}

void Stream::addSendWindow(std::uint32_t n) {
  sendWindow_ = n > UINT32_MAX - sendWindow_ ? UINT32_MAX : sendWindow_ + n;
  wakeWriter();
}

Result<void> Stream::applyFlags(std::uint16_t flags) {
  if (flags & kFlagAck) {
    if (state_ == StreamState::synSent) state_ = StreamState::established;
    wakeWriter();
  }
  if (flags & kFlagFin) {
    switch (state_) {
      case StreamState::synSent:
      case StreamState::synReceived:
      case StreamState::established:
        state_ = StreamState::remoteClosed;
        finReceived_ = true;
        break;
      case StreamState::localClosed:
        state_ = StreamState::closed;
        finReceived_ = true;
        stopCloseTimer();
        session_->forget(id_);
        break;
      default:
        return fail("unexpected flag");
    }
    wakeReader();
    wakeWriter();
  }
  if (flags & kFlagRst) enterReset();
  return {};
}

void Stream::enterReset() {
  state_ = StreamState::reset;
  stopCloseTimer();
  session_->forget(id_);
  wakeReader();
  wakeWriter();
}

void Stream::forceClose() {
  sessionEnded_ = true;
  stopCloseTimer();
  if (state_ != StreamState::reset) state_ = StreamState::closed;
  wakeReader();
  wakeWriter();
}

// ---- close timer -------------------------------------------------------------------

void Stream::startCloseTimer() {
  closeTimerRunning_ = true;
  closeTimer_.expires_at(deadlineAfter(session_->config().streamCloseTimeout));
  closeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || !self->closeTimerRunning_) return;
    self->closeTimerRunning_ = false;
    if (self->state_ != StreamState::localClosed) return;
    // The peer never half-closed: give up on the stream and tell it so.
    self->state_ = StreamState::closed;
    self->session_->forget(self->id_);
    self->session_->queueDetached(encodeHeader(FrameType::windowUpdate, kFlagRst, self->id_, 0));
    self->wakeReader();
    self->wakeWriter();
  });
}

void Stream::stopCloseTimer() {
  if (!closeTimerRunning_) return;
  closeTimerRunning_ = false;
  closeTimer_.cancel();
}

// ---- stream user -------------------------------------------------------------------

std::optional<HeaderBytes> Stream::takeWindowUpdate(std::uint16_t flags) {
  if (flags & kFlagAck) {
    if (acknowledged_) {
      flags &= static_cast<std::uint16_t>(~kFlagAck);
    } else {
      acknowledged_ = true;
      if (state_ == StreamState::synReceived) state_ = StreamState::established;
    }
  }
  const std::int64_t max = session_->config().maxStreamWindowSize;
  std::int64_t delta = max - static_cast<std::int64_t>(buffered_) - recvWindow_;
  if (delta < 0) delta = 0;
  if (delta < max / 2 && flags == 0) return std::nullopt;
  recvWindow_ += static_cast<std::uint32_t>(delta);
  return encodeHeader(FrameType::windowUpdate, flags, id_, static_cast<std::uint32_t>(delta));
}

asio::awaitable<Result<void>> Stream::sendWindowUpdate(std::uint16_t flags) {
  auto frame = takeWindowUpdate(flags);
  if (!frame) co_return Result<void>{};
  co_return co_await session_->sendAndWait(*frame);
}

asio::awaitable<Result<std::size_t>> Stream::readSome(std::span<std::byte> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (state_ == StreamState::reset) co_return fail("connection reset");
    if (buf.empty()) co_return std::size_t{0};
    if (buffered_ > 0) {
      std::size_t n = 0;
      while (n < buf.size() && !chunks_.empty()) {
        auto& c = chunks_.front();
        std::size_t k = std::min(c.size - frontOffset_, buf.size() - n);
        std::memcpy(buf.data() + n, c.data.get() + frontOffset_, k);
        n += k;
        frontOffset_ += k;
        if (frontOffset_ < c.size) continue;
        // Used up. The tail chunk stays while it may still be filled (the
        // receiving task may be writing into it right now).
        if (c.size < c.cap && chunks_.size() == 1) break;
        chunks_.pop_front();
        frontOffset_ = 0;
      }
      buffered_ -= n;
      // The data is the caller's either way; a credit frame that cannot be
      // written means the session is failing, which the next call reports.
      // So the reader hands the frame to the sending task and goes on; it
      // waits only while the send queue is full.
      if (auto frame = takeWindowUpdate(0)) (void)co_await session_->sendNoWait(*frame);
      co_return n;
    }
    if (finReceived_) co_return std::size_t{0};
    if (sessionEnded_) co_return fail("session shutdown");
    if (state_ == StreamState::closed) co_return std::size_t{0};
    if (Clock::now() >= readDeadline_) co_return fail("i/o deadline reached", ErrorKind::timeout);
    readerParked_ = true;
    co_await park(readWake_, readDeadline_);
    readerParked_ = false;
  }
}

asio::awaitable<Result<void>> Stream::write(std::span<const std::byte> data) {
  auto self = shared_from_this();
  while (!data.empty()) {
    if (state_ == StreamState::reset) co_return fail("connection reset");
    if (sessionEnded_ || state_ == StreamState::localClosed || state_ == StreamState::closed) {
      co_return fail("stream closed");
    }
    if (sendWindow_ == 0) {
      if (Clock::now() >= writeDeadline_) co_return fail("i/o deadline reached", ErrorKind::timeout);
      writerParked_ = true;
      co_await park(writeWake_, writeDeadline_);
      writerParked_ = false;
      continue;
    }
    std::size_t n = std::min<std::size_t>(sendWindow_, data.size());
    auto header = encodeHeader(FrameType::data, 0, id_, static_cast<std::uint32_t>(n));
    if (session_->canQueueCopy(n)) {
      // Handed over without a pass through the scheduler; the frame leaves
      // with the others of this loop turn.
      session_->queueCopy(header, data.first(n));
    } else {
      auto r = co_await session_->sendAndWait(header, data.first(n));
      if (!r) co_return r;
    }
    sendWindow_ -= static_cast<std::uint32_t>(n);
    data = data.subspan(n);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Stream::writev(std::span<const std::span<const std::byte>> pieces) {
  auto self = shared_from_this();
  constexpr std::size_t kMaxGathered = 8;
  std::array<HeaderBytes, kMaxGathered> headers;
  std::array<std::span<const std::byte>, 2 * kMaxGathered> out;
  std::size_t frames = 0;
  std::uint64_t total = 0;
  bool gather = true;
  bool allSmall = true;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    total += piece.size();
    allSmall = allSmall && piece.size() <= Session::kCopiedPayload;
    if (frames == kMaxGathered) {
      gather = false;
      break;
    }
    // (A size past the window is never sent: see the check below.)
    headers[frames] = encodeHeader(FrameType::data, 0, id_, static_cast<std::uint32_t>(piece.size()));
    out[2 * frames] = headers[frames];
    out[2 * frames + 1] = piece;
    ++frames;
  }
  // One write() per piece would send exactly one frame per piece here: each
  // fits the window left by the ones before it.
  const bool open = state_ != StreamState::reset && !sessionEnded_ &&
                    state_ != StreamState::localClosed && state_ != StreamState::closed;
  // Small pieces are copied into the send queue by write(), which joins
  // them with the frames of this loop turn (the FIN of a close() that
  // follows included).
  if (!gather || frames < 2 || allSmall || total > sendWindow_ || !open ||
      !session_->canWriteNow()) {
    co_return co_await ByteStream::writev(pieces);
  }
  auto r = co_await session_->writeNow(std::span(out.data(), 2 * frames));
  if (!r) co_return r;
  sendWindow_ -= static_cast<std::uint32_t>(total);
  co_return Result<void>{};
}

void Stream::close() {
  auto self = shared_from_this();  // forgetting may drop the session's reference
  switch (state_) {
    case StreamState::synSent:
    case StreamState::synReceived:
    case StreamState::established:
      state_ = StreamState::localClosed;
      startCloseTimer();
      break;
    case StreamState::remoteClosed:
      state_ = StreamState::closed;
      session_->forget(id_);
      break;
    default:
      return;
  }
  wakeWriter();
  session_->queueDetached(encodeHeader(FrameType::windowUpdate, kFlagFin, id_, 0));
}

void Stream::reset() {
  auto self = shared_from_this();  // forgetting may drop the session's reference
  if (state_ == StreamState::reset || state_ == StreamState::closed || sessionEnded_) return;
  enterReset();
  session_->queueDetached(encodeHeader(FrameType::windowUpdate, kFlagRst, id_, 0));
}

}  // namespace quorvane::mux
