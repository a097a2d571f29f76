#include "internal/mux/session.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/base/waiter.hpp"

namespace quorvane::mux {

namespace {

// Ping answers are written by their own coroutines so that the receiving
// side never waits on them; a flood of pings is held to this many at once.
constexpr int kMaxPingAnswersInFlight = 16;
// Payloads up to this size are gathered into shared chunks of a stream's
// receive buffer; larger ones get a chunk of their own.
constexpr std::size_t kSmallPayload = 16384;
// The sending task writes the frames waiting in the queue together, in
// order, with one gathered write on the byte stream: up to this many
// frames, and no more frames once this many payload bytes are gathered.
constexpr std::size_t kMaxBatchFrames = 64;
constexpr std::size_t kMaxBatchBytes = 1 << 20;

HeaderBytes resetFrame(std::uint32_t id) {
  return encodeHeader(FrameType::windowUpdate, kFlagRst, id, 0);
}

}  // namespace

struct Session::SendWaiter {
  explicit SendWaiter(asio::any_io_executor ex) : wake(std::move(ex)) {}
  asio::steady_timer wake;
  bool done = false;
  bool abandoned = false;  // the caller gave up: a data frame not yet written is dropped
  bool writing = false;    // the sending task is writing the frame
  Result<void> result;
};

struct Session::PingWaiter {
  explicit PingWaiter(asio::any_io_executor ex) : wake(std::move(ex)) {}
  asio::steady_timer wake;
  bool answered = false;
};

Session::Session(std::unique_ptr<ByteStream> conn, Role role, Config config)
    : executor_(conn->executor()),
      conn_(std::move(conn)),
      role_(role),
      config_(std::move(config)),
      smallScratch_(kSmallPayload),
      acceptWake_(executor_),
      nextStreamId_(role == Role::client ? 1 : 2),
      senderWake_(executor_),
      keepAliveTimer_(executor_),
      pingAnswerWake_(executor_),
      finishedWake_(executor_) {}

Session::~Session() = default;

Result<std::shared_ptr<Session>> Session::start(std::unique_ptr<ByteStream> conn, Role role,
                                                Config config) {
  if (auto ok = validate(config); !ok) return std::unexpected(ok.error());
  if (!conn) return fail("A session needs a byte stream.");
  std::shared_ptr<Session> s(new Session(std::move(conn), role, std::move(config)));
  s->launch();
  return s;
}

void Session::launch() {
  auto self = shared_from_this();
  auto spawn = [&](asio::awaitable<void> (Session::*loop)()) {
    taskStarted();
    asio::co_spawn(
        executor_,
        [self, loop]() -> asio::awaitable<void> {
          co_await ((*self).*loop)();
          self->taskEnded();
        },
        asio::detached);
  };
  spawn(&Session::receiveLoop);
  spawn(&Session::sendLoop);
  if (config_.enableKeepAlive) spawn(&Session::keepAliveLoop);
}

void Session::taskEnded() {
  --tasks_;
  if (tasks_ == 0) finishedWake_.cancel();
}

asio::awaitable<void> Session::finished() {
  auto self = shared_from_this();
  while (!(shutdown_ && tasks_ == 0)) co_await park(finishedWake_, kNoDeadline);
}

// ---- ending ----------------------------------------------------------------

void Session::recordError(Error e) {
  if (!endError_) endError_ = std::move(e);
}

void Session::close() { shutdownWith(Error{"session shutdown"}); }

void Session::shutdownWith(Error e) {
  recordError(std::move(e));
  if (shutdown_) return;
  shutdown_ = true;
  auto self = shared_from_this();  // streams being forgotten may hold the last reference
  config_.logSink("session ended: " + endError_->message);
  // The whole byte stream ends here: a half-close would leave the receiving
  // coroutine waiting for a peer that may never send again.
  conn_->abort();
  acceptWake_.cancel();
  senderWake_.cancel();
  keepAliveTimer_.cancel();
  pingAnswerWake_.cancel();
  for (auto* t : roomWaiters_) t->cancel();
  for (auto& f : sendQueue_) {
    if (!f.waiter) continue;
    f.waiter->done = true;
    f.waiter->result = fail("session shutdown");
    f.waiter->wake.cancel();
  }
  sendQueue_.clear();
  // Their callers learn the outcome once the write on the aborted byte
  // stream has returned.
  for (auto& f : inFlight_) {
    if (f.waiter) f.waiter->wake.cancel();
  }
  for (auto& [id, p] : pings_) p->wake.cancel();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->forceClose();
  acceptQueue_.clear();
  finishedWake_.cancel();
}

void Session::forget(std::uint32_t id) { streams_.erase(id); }

// The stream as its user holds it. When the user's last reference goes,
// nobody can read the stream again: it then keeps nothing of what arrives
// (Stream::letGo), while the session keeps the stream itself until both
// sides have closed it or it was reset.
std::shared_ptr<Stream> Session::handOut(std::shared_ptr<Stream> st) {
  struct Hold {
    explicit Hold(std::shared_ptr<Stream> s) : stream(std::move(s)) {}
    ~Hold() { stream->letGo(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    std::shared_ptr<Stream> stream;
  };
  Stream* raw = st.get();
  return std::shared_ptr<Stream>(std::make_shared<Hold>(std::move(st)), raw);
}

std::size_t Session::bufferedBytes() const {
  std::size_t n = 0;
  for (const auto& [id, st] : streams_) n += st->buffered_;
  return n;
}

// ---- accepting and opening ---------------------------------------------------

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::accept() {
  auto self = shared_from_this();
  std::shared_ptr<Stream> st;
  for (;;) {
    if (!acceptQueue_.empty()) {
      st = std::move(acceptQueue_.front());
      acceptQueue_.pop_front();
      break;
    }
    if (shutdown_) co_return std::unexpected(*endError_);
    co_await park(acceptWake_, kNoDeadline);
  }
  // The acknowledgement is handed to the sending task, not waited for: it
  // leaves with whatever else this loop turn queues (other streams' data,
  // the first answer bytes).
  if (st->state_ != StreamState::reset) {
    if (auto frame = st->takeWindowUpdate(kFlagAck)) {
      if (auto r = co_await sendNoWait(*frame); !r) co_return std::unexpected(r.error());
    }
  }
  co_return handOut(std::move(st));
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::open() {
  auto self = shared_from_this();
  if (shutdown_) co_return fail("session shutdown");
  if (localGoAway_ || remoteGoAway_) co_return fail("The remote end accepts no new streams.");
  if (idsExhausted_) co_return fail("All stream ids of this session are used.");
  std::uint32_t id = nextStreamId_;
  if (nextStreamId_ > UINT32_MAX - 2) {
    idsExhausted_ = true;
  } else {
    nextStreamId_ += 2;
  }
  if (streams_.contains(id)) co_return fail("The next stream id is in use by the remote end.");
  auto st = std::make_shared<Stream>(self, id, StreamState::synSent);
  st->acknowledged_ = true;  // only the opener's peer acknowledges
  streams_[id] = st;
  auto sent = co_await st->sendWindowUpdate(kFlagSyn);
  if (!sent) {
    if (streams_.contains(id) && streams_[id] == st) forget(id);
    co_return std::unexpected(sent.error());
  }
  auto deadline = deadlineAfter(config_.streamOpenTimeout);
  for (;;) {
    switch (st->state_) {
      case StreamState::synSent:
        break;
      case StreamState::reset:
        co_return fail("connection reset");
      default:
        if (st->sessionEnded_) co_return fail("session shutdown");
        co_return handOut(std::move(st));
    }
    if (shutdown_) co_return fail("session shutdown");
    if (Clock::now() >= deadline) {
      st->state_ = StreamState::reset;
      forget(id);
      queueDetached(resetFrame(id));
      co_return fail("stream open timeout");
    }
    st->writerParked_ = true;
    co_await park(st->writeWake_, deadline);
    st->writerParked_ = false;
  }
}

// ---- receiving -----------------------------------------------------------------

asio::awaitable<Result<void>> Session::readExact(std::span<std::byte> out) {
  while (!out.empty()) {
    if (readPos_ < readEnd_) {
      std::size_t n = std::min(out.size(), readEnd_ - readPos_);
      std::memcpy(out.data(), readBuf_.data() + readPos_, n);
      readPos_ += n;
      out = out.subspan(n);
      continue;
    }
    // Large payloads go straight into their destination.
    std::span<std::byte> into = out.size() >= readBuf_.size() ? out : std::span<std::byte>(readBuf_);
    auto r = co_await conn_->readSome(into);
    if (!r) co_return std::unexpected(r.error());
    if (*r == 0) co_return fail("connection ended", ErrorKind::endOfData);
    if (into.data() == out.data()) {
      out = out.subspan(*r);
    } else {
      readPos_ = 0;
      readEnd_ = *r;
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Session::discard(std::size_t n) {
  while (n > 0) {
    if (readPos_ == readEnd_) {
      auto r = co_await conn_->readSome(readBuf_);
      if (!r) co_return std::unexpected(r.error());
      if (*r == 0) co_return fail("connection ended", ErrorKind::endOfData);
      readPos_ = 0;
      readEnd_ = *r;
    }
    std::size_t k = std::min(n, readEnd_ - readPos_);
    readPos_ += k;
    n -= k;
  }
  co_return Result<void>{};
}

asio::awaitable<void> Session::receiveLoop() {
  HeaderBytes hb;
  while (!shutdown_) {
    if (readEnd_ - readPos_ >= kHeaderSize) {
      std::memcpy(hb.data(), readBuf_.data() + readPos_, kHeaderSize);
      readPos_ += kHeaderSize;
    } else if (auto r = co_await readExact(hb); !r) {
      shutdownWith(r.error());
      break;
    }
    FrameHeader h = decodeHeader(hb);
    if (handleBufferedFrame(h)) continue;
    Result<void> handled;
    if (h.version != kProtocolVersion) {
      handled = fail("invalid protocol version");
    } else if (h.type > kMaxFrameType) {
      handled = fail("invalid msg type");
    } else {
      switch (static_cast<FrameType>(h.type)) {
        case FrameType::data:
        case FrameType::windowUpdate:
          handled = co_await handleStreamFrame(h);
          break;
        case FrameType::ping:
          handled = co_await handlePing(h);
          break;
        case FrameType::goAway:
          handled = handleGoAway(h);
          break;
      }
    }
    if (!handled) {
      shutdownWith(handled.error());
      break;
    }
  }
}

bool Session::handleBufferedFrame(const FrameHeader& h) {
  // Only plain frames (no flags) of known streams, within the window and
  // whole in the read buffer: the same steps as handleStreamFrame takes for
  // them, without a coroutine frame and a buffer copy per frame.
  if (h.version != kProtocolVersion || h.flags != 0) return false;
  const bool isData = h.type == static_cast<std::uint8_t>(FrameType::data);
  if (!isData && h.type != static_cast<std::uint8_t>(FrameType::windowUpdate)) return false;
  if (isData && (h.length == 0 || h.length > readEnd_ - readPos_)) return false;
  auto it = streams_.find(h.streamId);
  if (it == streams_.end()) return false;
  Stream& st = *it->second;
  if (!isData) {
    st.addSendWindow(h.length);
    return true;
  }
  if (st.state_ == StreamState::reset || h.length > st.recvWindow_) return false;
  std::span<const std::byte> payload(readBuf_.data() + readPos_, h.length);
  readPos_ += h.length;
  if (st.readClosed()) {
    st.consumeDropped(h.length);
  } else {
    st.appendSmall(payload);
  }
  return true;
}

asio::awaitable<Result<void>> Session::protocolError(std::string text) {
  // The error is recorded first so that it is the one the session ends with,
  // whatever happens while the go-away is written.
  recordError(Error{text});
  localGoAway_ = true;
  (void)co_await sendAndWait(encodeHeader(FrameType::goAway, 0, 0, kGoAwayProtocolError));
  co_return fail(std::move(text));
}

asio::awaitable<Result<void>> Session::handleStreamFrame(const FrameHeader& h) {
  const bool isData = h.type == static_cast<std::uint8_t>(FrameType::data);
  if (h.flags & kFlagSyn) {
    if (localGoAway_) {
      if (auto r = co_await sendNoWait(resetFrame(h.streamId)); !r) co_return r;
    } else if (streams_.contains(h.streamId)) {
      co_return co_await protocolError("duplicate stream initiated");
    } else if (acceptQueue_.size() >= static_cast<std::size_t>(config_.acceptBacklog)) {
      // The backlog is full: refuse the stream; its frame is then skipped
      // like any frame of an unknown stream.
      if (auto r = co_await sendNoWait(resetFrame(h.streamId)); !r) co_return r;
    } else {
      auto st = std::make_shared<Stream>(shared_from_this(), h.streamId, StreamState::synReceived);
      streams_[h.streamId] = st;
      acceptQueue_.push_back(std::move(st));
      acceptWake_.cancel();
    }
  }
  auto it = streams_.find(h.streamId);
  if (it == streams_.end()) {
    if (isData && h.length > 0) co_return co_await discard(h.length);
    co_return Result<void>{};
  }
  std::shared_ptr<Stream> st = it->second;  // may be forgotten by its flags
  if (auto r = st->applyFlags(h.flags); !r) co_return co_await protocolError(r.error().message);
  if (!isData) {
    st->addSendWindow(h.length);
    co_return Result<void>{};
  }
  if (h.length == 0) co_return Result<void>{};
  if (st->state_ == StreamState::reset) co_return co_await discard(h.length);
  if (h.length > st->recvWindow_) co_return co_await protocolError("recv window exceeded");
  if (st->readClosed()) {
    st->consumeDropped(h.length);
    co_return co_await discard(h.length);
  }
  if (h.length <= kSmallPayload) {
    std::span<std::byte> into(smallScratch_.data(), h.length);
    if (auto r = co_await readExact(into); !r) co_return r;
    if (st->readClosed()) {
      st->consumeDropped(h.length);
    } else {
      st->appendSmall(into);
    }
    co_return Result<void>{};
  }
  // A large payload is read straight into a chunk of its own, which becomes
  // readable once the whole frame is in (handing it over piece by piece
  // wakes the reader far more often for no gain). The chunk is the
  // receiving task's until then: the user may let go of the stream meanwhile.
  auto chunk = std::make_unique_for_overwrite<std::byte[]>(h.length);
  if (auto r = co_await readExact({chunk.get(), h.length}); !r) co_return r;
  if (st->readClosed()) {
    st->consumeDropped(h.length);
  } else {
    st->appendChunk(std::move(chunk), h.length);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Session::handlePing(const FrameHeader& h) {
  if (h.flags & kFlagSyn) {
    while (pingAnswersInFlight_ >= kMaxPingAnswersInFlight && !shutdown_) {
      co_await park(pingAnswerWake_, kNoDeadline);
    }
    if (shutdown_) co_return Result<void>{};
    ++pingAnswersInFlight_;
    taskStarted();
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), id = h.length]() -> asio::awaitable<void> {
          auto r = co_await self->sendNoWait(encodeHeader(FrameType::ping, kFlagAck, 0, id));
          if (!r) self->config_.logSink("ping answer not sent: " + r.error().message);
          --self->pingAnswersInFlight_;
          self->pingAnswerWake_.cancel();
          self->taskEnded();
        },
        asio::detached);
    co_return Result<void>{};
  }
  if (auto it = pings_.find(h.length); it != pings_.end()) {
    it->second->answered = true;
    it->second->wake.cancel();
    pings_.erase(it);
  }
  co_return Result<void>{};
}

Result<void> Session::handleGoAway(const FrameHeader& h) {
  switch (h.length) {
    case kGoAwayNormal:
      remoteGoAway_ = true;
      return {};
    case kGoAwayProtocolError:
      return fail("The remote end reported a protocol error.");
    case kGoAwayInternalError:
      return fail("The remote end reported an internal error.");
    default:
      return fail("The remote end went away with an unexpected code.");
  }
}

// ---- sending -------------------------------------------------------------------

asio::awaitable<void> Session::sendLoop() {
  inFlight_.reserve(kMaxBatchFrames);
  pieces_.reserve(2 * kMaxBatchFrames);
  while (!shutdown_) {
    if (sendQueue_.empty() || writing_) {
      senderParked_ = true;
      co_await park(senderWake_, kNoDeadline);
      senderParked_ = false;
      continue;
    }
    // Takes the waiting frames in queue order. The byte stream writes them
    // as one piece per header and per payload (a WebSocket: one message
    // each), gathered into one system call where it can.
    std::size_t payloadBytes = 0;
    while (!sendQueue_.empty() && inFlight_.size() < kMaxBatchFrames &&
           payloadBytes < kMaxBatchBytes) {
      OutFrame f = std::move(sendQueue_.front());
      sendQueue_.pop_front();
      // A data frame whose writer gave up is dropped whole (header and
      // payload), so framing stays intact. Frames without a payload are
      // written anyway: the session already counts a window update's credit
      // as granted, and the peer must learn of it.
      if (f.waiter && f.waiter->abandoned && !f.payload.empty()) continue;
      if (f.waiter) f.waiter->writing = true;
      payloadBytes += f.payload.size();
      inFlight_.push_back(std::move(f));
    }
    for (auto* t : roomWaiters_) t->cancel();
    if (inFlight_.empty()) continue;
    for (auto& f : inFlight_) {
      pieces_.push_back(f.header);
      if (!f.payload.empty()) pieces_.push_back(f.payload);
    }
    writing_ = true;
    auto r = co_await conn_->writev(pieces_);
    writing_ = false;
    // A write cut off because the session ended is reported as its end.
    if (!r && shutdown_) r = fail("session shutdown");
    pieces_.clear();
    for (auto& f : inFlight_) {
      if (!f.waiter) continue;
      f.waiter->writing = false;
      f.waiter->done = true;
      f.waiter->result = r;
      f.waiter->wake.cancel();
    }
    inFlight_.clear();
    if (!r) {
      shutdownWith(r.error());
      break;
    }
  }
}

asio::awaitable<Result<void>> Session::waitForRoom(Clock::time_point deadline) {
  for (;;) {
    if (shutdown_) co_return fail("session shutdown");
    if (sendQueue_.size() < kSendQueueCapacity) co_return Result<void>{};
    if (Clock::now() >= deadline) co_return fail("connection write timeout");
    asio::steady_timer t(executor_);
    auto at = roomWaiters_.insert(roomWaiters_.end(), &t);
    co_await park(t, deadline);
    roomWaiters_.erase(at);
  }
}

asio::awaitable<Result<void>> Session::writeNow(std::span<const std::span<const std::byte>> pieces) {
  auto self = shared_from_this();
  // Frames queued meanwhile wait for the sending task, which is woken when
  // this write ends.
  writing_ = true;
  auto r = co_await conn_->writev(pieces);
  writing_ = false;
  if (!r && shutdown_) r = fail("session shutdown");
  if (!r) {
    shutdownWith(r.error());
  } else if (!sendQueue_.empty()) {
    wakeSender();
  }
  co_return r;
}

asio::awaitable<Result<void>> Session::sendAndWait(HeaderBytes header,
                                                   std::span<const std::byte> payload) {
  auto self = shared_from_this();
  if (!payload.empty() && canWriteNow()) {
    // Nothing is queued or being written: the caller writes its frame
    // itself, in the sending task's stead, and saves two hand-overs.
    std::span<const std::byte> pieces[] = {header, payload};
    co_return co_await writeNow(pieces);
  }
  auto deadline = deadlineAfter(config_.connectionWriteTimeout);
  if (auto r = co_await waitForRoom(deadline); !r) co_return r;
  auto w = std::make_shared<SendWaiter>(executor_);
  sendQueue_.push_back(OutFrame{header, payload, w, nullptr});
  wakeSender();
  for (;;) {
    if (w->done) co_return w->result;
    if (w->writing && !payload.empty()) {
      // The sending task reads the payload right now: stay until it is done.
      co_await park(w->wake, kNoDeadline);
      continue;
    }
    if (shutdown_) co_return fail("session shutdown");
    if (Clock::now() >= deadline) {
      w->abandoned = true;
      co_return fail("connection write timeout");
    }
    co_await park(w->wake, deadline);
  }
}

void Session::queueCopy(HeaderBytes header, std::span<const std::byte> payload) {
  OutFrame f{header, {}, nullptr, nullptr};
  if (!payload.empty()) {
    f.copy = std::make_unique_for_overwrite<std::byte[]>(payload.size());
    std::memcpy(f.copy.get(), payload.data(), payload.size());
    f.payload = {f.copy.get(), payload.size()};
  }
  sendQueue_.push_back(std::move(f));
  wakeSender();
}

asio::awaitable<Result<void>> Session::sendNoWait(HeaderBytes header) {
  auto self = shared_from_this();
  if (auto r = co_await waitForRoom(deadlineAfter(config_.connectionWriteTimeout)); !r) co_return r;
  sendQueue_.push_back(OutFrame{header, {}, nullptr, nullptr});
  wakeSender();
  co_return Result<void>{};
}

void Session::queueDetached(HeaderBytes header) {
  if (shutdown_) return;
  if (sendQueue_.size() < kSendQueueCapacity) {
    sendQueue_.push_back(OutFrame{header, {}, nullptr, nullptr});
    wakeSender();
    return;
  }
  taskStarted();
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), header]() -> asio::awaitable<void> {
        auto r = co_await self->sendNoWait(header);
        if (!r) self->config_.logSink("frame not queued: " + r.error().message);
        self->taskEnded();
      },
      asio::detached);
}

// ---- keep-alive ----------------------------------------------------------------

asio::awaitable<void> Session::keepAliveLoop() {
  while (!shutdown_) {
    co_await park(keepAliveTimer_, deadlineAfter(config_.keepAliveInterval));
    if (shutdown_) break;
    std::uint32_t id = nextPingId_++;
    PingWaiter waiter(executor_);
    pings_[id] = &waiter;
    auto sent = co_await sendAndWait(encodeHeader(FrameType::ping, kFlagSyn, 0, id));
    auto deadline = deadlineAfter(config_.connectionWriteTimeout);
    while (sent && !waiter.answered && !shutdown_ && Clock::now() < deadline) {
      co_await park(waiter.wake, deadline);
    }
    if (auto it = pings_.find(id); it != pings_.end() && it->second == &waiter) pings_.erase(it);
    if (shutdown_) break;
    if (!waiter.answered) {
      shutdownWith(Error{"keepalive timeout"});
      break;
    }
  }
}

}  // namespace quorvane::mux
