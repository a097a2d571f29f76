#include "internal/mux/client_core.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorvane::mux {

namespace {

// t + d, saturating at kNoDeadline; a negative d counts as zero.
Clock::time_point after(Clock::time_point t, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return t;
  if (d >= std::chrono::duration_cast<std::chrono::nanoseconds>(kNoDeadline - t)) return kNoDeadline;
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

ClientCore::ClientCore(Config config, ClientEvents& events, FrameSink& sink, Clock::time_point now)
    : config_(std::move(config)), events_(events), sink_(sink), now_(now) {
  if (config_.enableKeepAlive) nextPing_ = after(now, config_.keepAliveInterval);
}

ClientCore::Stream* ClientCore::find(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void ClientCore::sendHeader(FrameType type, std::uint16_t flags, std::uint32_t id,
                            std::uint32_t length) {
  const HeaderBytes h = encodeHeader(type, flags, id, length);
  sink_.frame(h, {});
}

Result<void> ClientCore::end(std::string text, bool goAway) {
  failed_ = Error{std::move(text)};
  // Nothing more is sent or reported: every stream operation now finds no
  // stream, and feed() and tick() return at once.
  streams_.clear();
  payloadLeft_ = 0;
  finPending_ = false;
  if (goAway) sendHeader(FrameType::goAway, 0, 0, kGoAwayProtocolError);
  return std::unexpected(*failed_);
}

// ---- receiving -------------------------------------------------------------------

Result<void> ClientCore::feed(std::span<const std::byte> bytes) {
  if (failed_) return std::unexpected(*failed_);
  while (!bytes.empty()) {
    if (payloadLeft_ > 0) {
      // Payload is handed on as it arrives, never held back for the whole
      // frame: the core keeps no copy of stream data.
      const std::size_t k = std::min<std::size_t>(payloadLeft_, bytes.size());
      payloadLeft_ -= static_cast<std::uint32_t>(k);
      deliver(bytes.first(k));
      bytes = bytes.subspan(k);
      if (payloadLeft_ == 0) frameComplete();
      continue;
    }
    FrameHeader h;
    if (headHave_ == 0 && bytes.size() >= kHeaderSize) {
      h = decodeHeader(bytes);
      bytes = bytes.subspan(kHeaderSize);
    } else {
      const std::size_t k = std::min(kHeaderSize - headHave_, bytes.size());
      std::memcpy(head_.data() + headHave_, bytes.data(), k);
      headHave_ += k;
      bytes = bytes.subspan(k);
      if (headHave_ < kHeaderSize) break;
      headHave_ = 0;
      h = decodeHeader(head_);
    }
    if (auto r = handleHeader(h); !r) return r;
    if (payloadLeft_ == 0) frameComplete();
  }
  return {};
}

Result<void> ClientCore::handleHeader(const FrameHeader& h) {
  if (h.version != kProtocolVersion) return end("invalid protocol version", false);
  if (h.type > kMaxFrameType) return end("invalid msg type", false);
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::data:
    case FrameType::windowUpdate:
      return handleStreamHeader(h);
    case FrameType::ping:
      handlePing(h);
      return {};
    case FrameType::goAway:
      break;
  }
  switch (h.length) {
    case kGoAwayNormal:
      // The peer takes no new streams; this side opens none, so nothing
      // changes.
      return {};
    case kGoAwayProtocolError:
      return end("The remote end reported a protocol error.", false);
    case kGoAwayInternalError:
      return end("The remote end reported an internal error.", false);
    default:
      return end("The remote end went away with an unexpected code.", false);
  }
}

Result<void> ClientCore::handleStreamHeader(const FrameHeader& h) {
  const std::uint32_t id = h.streamId;
  const bool isData = h.type == static_cast<std::uint8_t>(FrameType::data);
  const bool syn = (h.flags & kFlagSyn) != 0;
  const bool fin = (h.flags & kFlagFin) != 0;
  const bool rst = (h.flags & kFlagRst) != 0;
  // The payload of a data frame follows; deliver() hands it to the stream
  // if it still has one by then, else skips it, which keeps the framing.
  if (isData) {
    payloadId_ = id;
    payloadLeft_ = h.length;
  }

  // Every check before any effect, in the order the coroutine session
  // makes them: the SYN, the FIN (a reset stream skips its payload), then
  // the window. So a frame that ends the session sends nothing but the
  // go-away.
  // (This side sends a go-away only as it ends, so, unlike the coroutine
  // session, it never sees a SYN after its own go-away.)
  const Stream* known = find(id);
  if (syn && known) return end("duplicate stream initiated", true);
  if (!syn && !known) return {};  // an unknown stream: tolerated, payload skipped
  const Stream fresh;
  const Stream& s = known ? *known : fresh;
  if (fin && s.state == State::remoteClosed) return end("unexpected flag", true);
  if (isData && !rst && h.length > s.recvWindow) return end("recv window exceeded", true);

  if (syn) {
    Stream& created = streams_.emplace(id, Stream{}).first->second;
    // Acknowledged at once, with the credit beyond the initial window that
    // a larger maximum allows. A stream reset by its own first frame is
    // not acknowledged.
    if (!rst) {
      const std::uint32_t credit = grant(created, true).value_or(0);
      sendHeader(FrameType::windowUpdate, kFlagAck, id, credit);
    }
    events_.opened(id);
  }
  // From here on the stream is looked up again after every event: its
  // handler may have reset, finished or released it.
  if (rst) {
    if (streams_.erase(id) > 0) events_.reset(id);
    return {};
  }
  if (fin) {
    finPending_ = true;
    finId_ = id;
  }
  if (!isData && h.length > 0) {
    if (Stream* st = find(id)) {
      st->sendWindow = h.length > UINT32_MAX - st->sendWindow ? UINT32_MAX : st->sendWindow + h.length;
      if (st->state != State::localClosed) events_.writable(id);
    }
  }
  return {};
}

void ClientCore::deliver(std::span<const std::byte> bytes) {
  Stream* s = find(payloadId_);
  if (s == nullptr) return;
  // Data counts against the window whether or not the owner still takes it.
  // Data after the peer's own FIN is dropped too: the owner was told that
  // none follows (a stream reader of the coroutine session stops at the
  // FIN, so such data is never read there either).
  s->recvWindow -= static_cast<std::uint32_t>(bytes.size());
  if (s->released || s->state == State::remoteClosed) return;
  s->unconsumed += static_cast<std::uint32_t>(bytes.size());
  events_.data(payloadId_, bytes);
}

void ClientCore::frameComplete() {
  if (!finPending_) return;
  finPending_ = false;
  Stream* s = find(finId_);
  if (s == nullptr) return;
  if (s->state == State::localClosed) {
    // Closed both ways: the close timer is moot.
    streams_.erase(finId_);
  } else {
    s->state = State::remoteClosed;
  }
  events_.finished(finId_);
}

void ClientCore::handlePing(const FrameHeader& h) {
  if (h.flags & kFlagSyn) {
    sendHeader(FrameType::ping, kFlagAck, 0, h.length);
    return;
  }
  // Any other ping is an answer; one to a ping not outstanding is ignored.
  if (pingDue_ != kNoDeadline && h.length == pingId_) {
    pingDue_ = kNoDeadline;
    nextPing_ = kStartAtTick;
  }
}

// ---- timers ----------------------------------------------------------------------

Result<void> ClientCore::tick(Clock::time_point now) {
  if (failed_) return std::unexpected(*failed_);
  now_ = now;
  if (config_.enableKeepAlive) {
    if (pingDue_ != kNoDeadline) {
      if (now >= pingDue_) return end("keepalive timeout", false);
    } else {
      if (nextPing_ == kStartAtTick) nextPing_ = after(now, config_.keepAliveInterval);
      if (now >= nextPing_) {
        pingId_ = nextPingId_++;
        nextPing_ = kNoDeadline;
        pingDue_ = after(now, config_.connectionWriteTimeout);
        sendHeader(FrameType::ping, kFlagSyn, 0, pingId_);
      }
    }
  }
  if (closeStartPending_ || now >= earliestClose_) runCloseTimers(now);
  return {};
}

void ClientCore::runCloseTimers(Clock::time_point now) {
  closeStartPending_ = false;
  earliestClose_ = kNoDeadline;
  dueCloses_.clear();
  for (auto& [id, s] : streams_) {
    if (s.state != State::localClosed) continue;
    if (s.closeBy == kStartAtTick) s.closeBy = after(now, config_.streamCloseTimeout);
    if (now >= s.closeBy) {
      dueCloses_.push_back(id);
    } else {
      earliestClose_ = std::min(earliestClose_, s.closeBy);
    }
  }
  // The events below may change the table: each due stream is checked again.
  for (std::uint32_t id : dueCloses_) {
    Stream* s = find(id);
    if (s == nullptr || s->state != State::localClosed || s->closeBy == kStartAtTick ||
        now < s->closeBy) {
      continue;
    }
    // The peer never half-closed: give up on the stream and tell it so.
    streams_.erase(id);
    sendHeader(FrameType::windowUpdate, kFlagRst, id, 0);
    events_.reset(id);
  }
}

Clock::time_point ClientCore::nextDeadline() const {
  if (failed_) return kNoDeadline;
  if (closeStartPending_ || nextPing_ == kStartAtTick) return now_;
  return std::min({nextPing_, pingDue_, earliestClose_});
}

// ---- stream operations -----------------------------------------------------------

std::optional<std::uint32_t> ClientCore::grant(Stream& s, bool force) const {
  const std::int64_t max = config_.maxStreamWindowSize;
  std::int64_t delta = max - static_cast<std::int64_t>(s.unconsumed) - s.recvWindow;
  if (delta < 0) delta = 0;
  if (delta < max / 2 && !force) return std::nullopt;
  s.recvWindow += static_cast<std::uint32_t>(delta);
  return static_cast<std::uint32_t>(delta);
}

std::uint32_t ClientCore::sendWindow(std::uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.state == State::localClosed) return 0;
  return it->second.sendWindow;
}

std::size_t ClientCore::send(std::uint32_t id, std::span<const std::byte> bytes) {
  Stream* s = find(id);
  if (s == nullptr || s->state == State::localClosed) return 0;
  const std::uint32_t n =
      static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), s->sendWindow));
  if (n == 0) return 0;
  // State first: the sink may call back into the core.
  s->sendWindow -= n;
  const HeaderBytes h = encodeHeader(FrameType::data, 0, id, n);
  sink_.frame(h, bytes.first(n));
  return n;
}

void ClientCore::finish(std::uint32_t id) {
  Stream* s = find(id);
  if (s == nullptr) return;
  switch (s->state) {
    case State::open:
      s->state = State::localClosed;
      s->closeBy = kStartAtTick;
      closeStartPending_ = true;
      break;
    case State::remoteClosed:
      streams_.erase(id);
      break;
    case State::localClosed:
      return;
  }
  sendHeader(FrameType::windowUpdate, kFlagFin, id, 0);
}

void ClientCore::reset(std::uint32_t id) {
  if (streams_.erase(id) == 0) return;
  sendHeader(FrameType::windowUpdate, kFlagRst, id, 0);
}

void ClientCore::consumed(std::uint32_t id, std::size_t n) {
  Stream* s = find(id);
  if (s == nullptr || s->released) return;
  s->unconsumed -= static_cast<std::uint32_t>(std::min<std::size_t>(n, s->unconsumed));
  if (auto credit = grant(*s, false)) sendHeader(FrameType::windowUpdate, 0, id, *credit);
}

void ClientCore::release(std::uint32_t id) {
  Stream* s = find(id);
  if (s == nullptr) return;
  s->released = true;
  // What it held is the owner's to drop; its credit never returns.
  s->unconsumed = 0;
}

}  // namespace quorvane::mux
