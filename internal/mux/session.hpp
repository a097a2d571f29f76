// A multiplexing session: many ordered, flow-controlled streams over one
// ordered byte stream (an in-memory pipe, a TCP socket, a WebSocket).
//
// Both roles share this implementation. The client role (the agent) accepts
// the streams its peer opens and would number its own 1, 3, 5, ...; the
// server role opens streams numbered 2, 4, 6, ... and waits for their
// acknowledgement. Either side answers pings, and sends keep-alive pings
// when the settings say so.
//
// A session runs a receiving, a sending and (optionally) a keep-alive
// coroutine on the byte stream's executor; every call must happen on that
// executor (a single-threaded io_context). Not thread-safe; no locks.
//
// Lifetime: start() returns a shared session; its coroutines keep it alive
// until it ends. End it with close() (or it ends on its own on a protocol
// error, a broken byte stream or a missed keep-alive), then co_await
// finished() before dropping the io_context so nothing is left running.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/mux/frame.hpp"
#include "internal/mux/stream.hpp"
#include "internal/mux/config.hpp"

namespace quorvane::mux {

enum class Role { client, server };

class Session : public std::enable_shared_from_this<Session> {
 public:
  // On success returns a running session over conn; nothing is sent at
  // start. On failure (settings break a validity rule) returns that error
  // and conn is dropped.
  static Result<std::shared_ptr<Session>> start(std::unique_ptr<ByteStream> conn, Role role,
                                                Config config);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits for a stream opened by the peer and acknowledges it. On success
  // returns the stream; on failure (the session ended, or the acknowledgement
  // could not be handed to the sending task) returns that error: the
  // caller treats it as the end of the session. Once the caller drops its
  // last reference to the stream, nobody can read it again: what it holds
  // unread is freed, and data that still arrives for it is counted against
  // its receive window and dropped (a peer cannot grow the session by
  // filling streams the user let go of, refused ones included).
  asio::awaitable<Result<std::shared_ptr<Stream>>> accept();

  // Opens a stream (SYN) and waits up to the stream open timeout for the
  // peer's acknowledgement. On failure ("connection reset" when the peer
  // refused it, "stream open timeout", "session shutdown", ...) the stream
  // is forgotten; after a timeout the peer gets a reset for it. The stream
  // is held as accept() describes.
  asio::awaitable<Result<std::shared_ptr<Stream>>> open();

  // Ends the session: records "session shutdown" unless an error was
  // recorded already, ends the byte stream in both directions (abort()),
  // ends every stream. Sends no go-away. Idempotent; never fails.
  void close();

  // Waits until the session has ended and all its coroutines have stopped.
  asio::awaitable<void> finished();

  bool isClosed() const { return shutdown_; }
  // The error that ended the session (the first recorded); empty while it
  // runs.
  std::optional<Error> endError() const { return shutdown_ ? endError_ : std::nullopt; }
  // Streams the session still tracks (open, half-closed or awaiting accept).
  std::size_t numStreams() const { return streams_.size(); }
  // Received bytes the session's streams hold unread, in total.
  std::size_t bufferedBytes() const;
  asio::any_io_executor executor() const { return executor_; }
  const Config& config() const { return config_; }

 private:
  friend class Stream;
  // Frames the send queue holds at most.
  static constexpr std::size_t kSendQueueCapacity = 64;
  // Payloads up to this size are copied into the send queue, so that
  // their writer goes on at once and frames of one loop turn leave
  // together; larger ones are written from the caller's memory.
  static constexpr std::size_t kCopiedPayload = 4096;
  struct SendWaiter;
  struct PingWaiter;
  struct OutFrame {
    HeaderBytes header;
    // Either `copy` (a payload handed over by queueCopy) or borrowed from
    // the caller of sendAndWait, which stays parked until the sending task
    // no longer reads it (or the frame was dropped unwritten).
    std::span<const std::byte> payload;
    std::shared_ptr<SendWaiter> waiter;  // null when nobody waits for the write
    std::unique_ptr<std::byte[]> copy;
  };

  Session(std::unique_ptr<ByteStream> conn, Role role, Config config);
  void launch();

  // Receiving side.
  asio::awaitable<void> receiveLoop();
  asio::awaitable<Result<void>> readExact(std::span<std::byte> out);
  asio::awaitable<Result<void>> discard(std::size_t n);
  asio::awaitable<Result<void>> handleStreamFrame(const FrameHeader& h);
  // Handles a frame at once when nothing about it needs waiting: a data
  // frame without flags whose payload is in the read buffer, or a window
  // update without flags, for a stream in the table. Returns false, having
  // changed nothing, for every other frame.
  bool handleBufferedFrame(const FrameHeader& h);
  asio::awaitable<Result<void>> handlePing(const FrameHeader& h);
  Result<void> handleGoAway(const FrameHeader& h);
  // Records text as the ending error, sends go-away 1 and returns text as
  // an error for the receiving loop to end the session with.
  asio::awaitable<Result<void>> protocolError(std::string text);

  // Sending side.
  asio::awaitable<void> sendLoop();
  // Queues a frame and waits until it was written, within the connection
  // write timeout. `payload` is written from the caller's memory, not
  // copied: when the time runs out while the frame waits in the queue, the
  // frame is dropped and the call fails with "connection write timeout";
  // when it runs out while the frame is being written, the call waits for
  // that write to end (a stuck write ends with the session, e.g. by the
  // keep-alive) and returns its result, since the bytes may be on the wire.
  // A data frame that finds nothing queued or being written is written by
  // the caller itself (same order, same bytes), with the same waiting.
  asio::awaitable<Result<void>> sendAndWait(HeaderBytes header,
                                            std::span<const std::byte> payload = {});
  // True when nothing is queued or being written: a caller may then write
  // frames itself with writeNow(), in the sending task's stead.
  bool canWriteNow() const { return !writing_ && sendQueue_.empty() && !shutdown_; }
  // True when queueCopy() may take a frame of `size` payload bytes now.
  bool canQueueCopy(std::size_t size) const {
    return size <= kCopiedPayload && sendQueue_.size() < kSendQueueCapacity && !shutdown_;
  }
  // Queues a frame with a copy of its payload and returns at once: the
  // frame is handed over, and leaves with the others queued in this loop
  // turn in one gathered write. A write failure ends the session, which
  // the caller's next operation reports. REQUIRES: canQueueCopy(size).
  void queueCopy(HeaderBytes header, std::span<const std::byte> payload);
  // Writes complete frames (header and payload pieces, in order) in one
  // gathered write on the byte stream; only when canWriteNow() holds. On
  // failure the session ends.
  asio::awaitable<Result<void>> writeNow(std::span<const std::span<const std::byte>> pieces);
  // Queues a frame without waiting for its write; waits up to the write
  // timeout for room in the queue.
  asio::awaitable<Result<void>> sendNoWait(HeaderBytes header);
  // Queues a frame from code that cannot wait: at once if there is room,
  // else from a helper coroutine.
  void queueDetached(HeaderBytes header);
  asio::awaitable<Result<void>> waitForRoom(Clock::time_point deadline);

  asio::awaitable<void> keepAliveLoop();

  void shutdownWith(Error e);
  void recordError(Error e);
  void forget(std::uint32_t id);
  // The stream as its user holds it: when the user's last reference goes,
  // the stream keeps none of what it receives.
  static std::shared_ptr<Stream> handOut(std::shared_ptr<Stream> st);
  void taskStarted() { ++tasks_; }
  void taskEnded();

  asio::any_io_executor executor_;
  std::unique_ptr<ByteStream> conn_;
  Role role_;
  Config config_;

  // 4096-byte read buffer in front of the byte stream.
  std::array<std::byte, 4096> readBuf_{};
  std::size_t readPos_ = 0;
  std::size_t readEnd_ = 0;
  std::vector<std::byte> smallScratch_;

  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> acceptQueue_;
  asio::steady_timer acceptWake_;
  std::uint32_t nextStreamId_;
  bool idsExhausted_ = false;

  std::deque<OutFrame> sendQueue_;
  asio::steady_timer senderWake_;
  // The sending task waits on senderWake_: only then does a new frame need
  // to wake it (a timer cancel posts a handler; one per loop turn is enough).
  bool senderParked_ = false;
  void wakeSender() {
    if (senderParked_) senderWake_.cancel();
  }
  std::list<asio::steady_timer*> roomWaiters_;

  // The frames being written by the sending task, and the pieces (header,
  // payload, header, ...) of their one gathered write.
  std::vector<OutFrame> inFlight_;
  std::vector<std::span<const std::byte>> pieces_;
  // The byte stream is being written (by the sending task or by a caller
  // of sendAndWait in its stead); nobody else may start a write.
  bool writing_ = false;

  std::map<std::uint32_t, PingWaiter*> pings_;
  std::uint32_t nextPingId_ = 0;
  asio::steady_timer keepAliveTimer_;
  int pingAnswersInFlight_ = 0;
  asio::steady_timer pingAnswerWake_;

  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  bool shutdown_ = false;
  std::optional<Error> endError_;
  int tasks_ = 0;
  asio::steady_timer finishedWake_;
};

}  // namespace quorvane::mux
