// The multiplexer's client role (the agent's side) as a state machine
// without I/O of its own, for an owner that runs one event loop: the owner
// feeds it the bytes that arrive, it reports what they mean through
// ClientEvents at once, and every frame it sends goes to a FrameSink as one
// call (one WebSocket message per frame on the tunnel's wire).
//
// The peer opens streams (SYN); each is acknowledged at once and reported
// with opened(). Windows follow the protocol: every stream starts with
// kInitialStreamWindow each way; received data counts against the receive
// window until the owner says it was consumed, and credit goes back by the
// half-window rule (an update once at least half of maxStreamWindowSize can
// be granted). Keep-alive pings go out every keepAliveInterval and must be
// answered within connectionWriteTimeout. A stream the owner finished waits
// streamCloseTimeout for the peer's FIN, then is reset. Streams are
// acknowledged as they open, so no accept backlog builds up.
//
// Errors that end the session (returned by feed() or tick(), texts as the
// coroutine session gives them): "invalid protocol version", "invalid msg
// type", "duplicate stream initiated", "recv window exceeded", "unexpected
// flag" (each after a go-away with the protocol-error code was sent), the
// peer's go-away with an error code ("The remote end reported a protocol
// error.", "... an internal error.", "... went away with an unexpected
// code."), and "keepalive timeout".
//
// Not thread-safe; every call from the owner's loop. Events are reported
// from inside feed() and tick(); an event handler may call the core's
// stream operations (send, finish, reset, consumed, release) but not
// feed() or tick().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "internal/base/deadline.hpp"
#include "internal/base/error.hpp"
#include "internal/mux/config.hpp"
#include "internal/mux/frame.hpp"

namespace quorvane::mux {

// What the core reports to its owner.
class ClientEvents {
 public:
  virtual ~ClientEvents() = default;
  // The peer opened stream `id`; its acknowledgement is sent.
  virtual void opened(std::uint32_t id) = 0;
  // Payload for stream `id` (within its receive window). Reported only
  // while the owner holds the stream (not after release()).
  virtual void data(std::uint32_t id, std::span<const std::byte> bytes) = 0;
  // The peer half-closed stream `id`: no more data follows.
  virtual void finished(std::uint32_t id) = 0;
  // Stream `id` is gone: reset by the peer, or reset after its close
  // timeout. Nothing more is reported for it and its operations do nothing.
  virtual void reset(std::uint32_t id) = 0;
  // The send window of stream `id` grew (a window update arrived).
  virtual void writable(std::uint32_t id) = 0;
};

// Takes one frame: its 12 header bytes and its payload (empty for all but
// data frames). The owner sends the two together, in call order.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void frame(std::span<const std::byte> header, std::span<const std::byte> payload) = 0;
};

class ClientCore {
 public:
  // REQUIRES: validate(config) holds. `now` starts the keep-alive clock.
  ClientCore(Config config, ClientEvents& events, FrameSink& sink, Clock::time_point now);

  // Takes bytes in arrival order (any split). On failure the session must
  // end with the returned error; the core takes no more bytes after it.
  Result<void> feed(std::span<const std::byte> bytes);

  // Runs the timers due at `now`: keep-alive pings and their answers,
  // close timeouts. On failure ("keepalive timeout") the session must end.
  Result<void> tick(Clock::time_point now);
  // When tick() next has something to do.
  Clock::time_point nextDeadline() const;

  // Stream operations for the owner. Each does nothing for a stream the
  // core does not know (never opened, gone, or reset).
  //
  // Bytes that may be sent on `id` now (its send window; 0 once finished).
  std::uint32_t sendWindow(std::uint32_t id) const;
  // Sends one data frame. REQUIRES: bytes.size() <= sendWindow(id).
  void send(std::uint32_t id, std::span<const std::byte> bytes);
  // Half-closes (FIN); the close timer starts unless the peer already
  // half-closed, in which case the stream is forgotten.
  void finish(std::uint32_t id);
  // Resets the stream (RST) and forgets it.
  void reset(std::uint32_t id);
  // The owner took `n` bytes of the stream's data: credit may go back.
  void consumed(std::uint32_t id, std::size_t n);
  // The owner will take no more data from the stream: later data counts
  // against the receive window and is dropped, and no credit returns for it.
  void release(std::uint32_t id);

  // Streams the core still tracks.
  std::size_t streamCount() const { return streams_.size(); }

 private:
  enum class State : std::uint8_t { open, remoteClosed, localClosed };
  struct Stream {
    State state = State::open;
    bool released = false;
    std::uint32_t recvWindow = kInitialStreamWindow;
    std::uint32_t sendWindow = kInitialStreamWindow;
    std::uint32_t unconsumed = 0;  // received, reported, not yet consumed
    Clock::time_point closeBy = kNoDeadline;  // localClosed: the peer's FIN is due
  };

  Result<void> protocolError(const char* text);
  Result<void> handleFrame(const FrameHeader& h);
  void sendHeader(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  void maybeCredit(std::uint32_t id, Stream& s);
  void forget(std::uint32_t id);

  Config config_;
  ClientEvents& events_;
  FrameSink& sink_;
  std::unordered_map<std::uint32_t, Stream> streams_;

  // Frame being received: its header, then its payload's remaining bytes.
  std::array<std::byte, kHeaderSize> head_{};
  std::size_t headHave_ = 0;
  std::optional<FrameHeader> current_;
  std::uint32_t payloadLeft_ = 0;
  bool failed_ = false;
  bool localGoAway_ = false;

  // Keep-alive.
  Clock::time_point nextPing_;
  Clock::time_point pingDue_ = kNoDeadline;  // an unanswered ping's answer is due
  std::uint32_t pingId_ = 0;
};

}  // namespace quorvane::mux
