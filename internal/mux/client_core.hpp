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
// acknowledged as they open, so no accept backlog builds up (acceptBacklog
// is not used).
//
// Errors that end the session (returned by feed() or tick(), texts as the
// coroutine session gives them): "invalid protocol version" and "invalid
// msg type" (nothing is sent); "duplicate stream initiated", "recv window
// exceeded" and "unexpected flag" (each after a go-away with the
// protocol-error code was sent); the peer's go-away with an error code
// ("The remote end reported a protocol error.", "... an internal error.",
// "... went away with an unexpected code."); and "keepalive timeout". Once
// ended, the core forgets every stream, sends nothing more, and feed() and
// tick() return the same error again.
//
// Time comes only from the owner: the constructor's and tick()'s `now`,
// which never goes back. A timer that starts inside feed() or a stream
// operation (the close timer of finish(), the pause after a ping's answer)
// starts at the next tick(); until then nextDeadline() is the last tick's
// time, so an owner that ticks once nextDeadline() has passed does so in its
// next loop turn.
//
// Not thread-safe; every call from the owner's loop. Events are reported
// from inside feed() and tick(); an event handler may call the core's
// stream operations (send, finish, reset, consumed, release), for any
// stream including the one reported, but not feed() or tick().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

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
  // Payload for stream `id` (within its receive window), possibly in
  // several pieces as the bytes arrive; a frame's pieces add up to no more
  // than its length. Reported only while the owner holds the stream (not
  // after release()).
  virtual void data(std::uint32_t id, std::span<const std::byte> bytes) = 0;
  // The peer half-closed stream `id`: no more data follows (data the peer
  // sends after its FIN counts against the window and is dropped).
  // Reported after the data of the frame that carried the FIN. When the
  // owner had finished the stream already, the stream is gone after this
  // event.
  virtual void finished(std::uint32_t id) = 0;
  // Stream `id` is gone: reset by the peer, or reset after its close
  // timeout. Nothing more is reported for it and its operations do nothing.
  virtual void reset(std::uint32_t id) = 0;
  // The send window of stream `id` grew (a window update with a non-zero
  // increment arrived).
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
  // Nothing is sent at construction.
  ClientCore(Config config, ClientEvents& events, FrameSink& sink, Clock::time_point now);
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // Takes bytes in arrival order (any split). On failure the session must
  // end with the returned error; the core takes no more bytes after it.
  Result<void> feed(std::span<const std::byte> bytes);

  // Runs the timers due at `now`: keep-alive pings and their answers,
  // close timeouts. On failure ("keepalive timeout") the session must end.
  Result<void> tick(Clock::time_point now);
  // When tick() next has something to do (kNoDeadline: nothing planned).
  Clock::time_point nextDeadline() const;

  // Stream operations for the owner. Each does nothing for a stream the
  // core does not know (never opened, gone, or reset).
  //
  // Bytes that may be sent on `id` now (its send window; 0 once finished).
  std::uint32_t sendWindow(std::uint32_t id) const;
  // Sends one data frame. REQUIRES: bytes.size() <= sendWindow(id); a
  // larger span sends only its first sendWindow(id) bytes. Returns the
  // number of bytes sent (0 for an empty span, which sends nothing).
  std::size_t send(std::uint32_t id, std::span<const std::byte> bytes);
  // Half-closes (FIN); the close timer starts unless the peer already
  // half-closed, in which case the stream is forgotten. Nothing happens on
  // a stream finished before.
  void finish(std::uint32_t id);
  // Resets the stream (RST) and forgets it. No event follows.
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
  // A close timer that starts at the next tick().
  static constexpr Clock::time_point kStartAtTick = Clock::time_point::min();
  struct Stream {
    State state = State::open;
    bool released = false;
    std::uint32_t recvWindow = kInitialStreamWindow;
    std::uint32_t sendWindow = kInitialStreamWindow;
    std::uint32_t unconsumed = 0;  // received, reported, not yet consumed
    Clock::time_point closeBy = kNoDeadline;  // localClosed: the peer's FIN is due
  };

  // Ends the session with `text`, after a go-away (protocol error) when
  // `goAway` says so.
  Result<void> end(std::string text, bool goAway);
  // Handles a complete header; a data frame's payload follows in feed().
  Result<void> handleHeader(const FrameHeader& h);
  Result<void> handleStreamHeader(const FrameHeader& h);
  void handlePing(const FrameHeader& h);
  // Hands `bytes` of the current data frame's payload to its stream.
  void deliver(std::span<const std::byte> bytes);
  // The current frame is complete: a FIN it carried takes effect.
  void frameComplete();
  void runCloseTimers(Clock::time_point now);
  void sendHeader(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  // The half-window rule: the credit due (maxStreamWindowSize less the
  // unconsumed bytes and the receive window), counted as granted, when it
  // is at least half the maximum window or `force` is set; else nothing.
  std::optional<std::uint32_t> grant(Stream& s, bool force) const;
  Stream* find(std::uint32_t id);

  Config config_;
  ClientEvents& events_;
  FrameSink& sink_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::optional<Error> failed_;

  // Frame being received: its header, then its payload's remaining bytes.
  std::array<std::byte, kHeaderSize> head_{};
  std::size_t headHave_ = 0;
  std::uint32_t payloadId_ = 0;
  std::uint32_t payloadLeft_ = 0;
  // A valid FIN of the current frame, applied once the frame is complete.
  bool finPending_ = false;
  std::uint32_t finId_ = 0;

  // Timers. now_ is the last tick's time.
  Clock::time_point now_;
  Clock::time_point earliestClose_ = kNoDeadline;  // may be stale (early)
  bool closeStartPending_ = false;
  std::vector<std::uint32_t> dueCloses_;  // reused by each timer run

  // Keep-alive.
  Clock::time_point nextPing_ = kNoDeadline;  // kStartAtTick: after an answer
  Clock::time_point pingDue_ = kNoDeadline;   // an unanswered ping's answer is due
  std::uint32_t pingId_ = 0;                  // of the unanswered ping
  std::uint32_t nextPingId_ = 0;
};

}  // namespace quorvane::mux
