// One logical stream of a multiplexing session, used as a ByteStream.
//
// Streams are created by the session (Session::accept, Session::open) and
// shared with it: the session keeps every stream it has not yet forgotten.
// All calls happen on the session's executor; at most one readSome and one
// write may be outstanding at a time. Not thread-safe.
//
// Errors, by text: "session shutdown" (read after the session ended),
// "stream closed" (write after close() or after the session ended),
// "connection reset" (the peer reset the stream),
// "i/o deadline reached" (kind timeout; the stream stays usable),
// "connection write timeout" (a frame was not written in time).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/mux/frame.hpp"

namespace quorvane::mux {

class Session;

enum class StreamState {
  init,
  synSent,
  synReceived,
  established,
  localClosed,
  remoteClosed,
  closed,
  reset,
};

class Stream final : public ByteStream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> session, std::uint32_t id, StreamState state);
  ~Stream() override;

  // Returns buffered data (at most buf.size() bytes), 0 once the peer has
  // half-closed and everything was read, or an error. Returns credit to the
  // peer by the half-window rule after every read.
  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) override;
  // Sends data frames no larger than the send window until every byte was
  // handed over, waiting for window updates as needed. A frame of up to
  // 4096 bytes is copied into the session's send queue and counts as
  // handed over at once (it leaves with the other frames of this loop
  // turn; a failure to write it ends the session, which later calls
  // report); a larger one is written from `data` before write() returns.
  asio::awaitable<Result<void>> write(std::span<const std::byte> data) override;
  // The same frames as one write() per non-empty piece. When every piece
  // fits the send window and nothing else is being sent, the frames leave
  // in one gathered write on the session's byte stream.
  asio::awaitable<Result<void>> writev(std::span<const std::span<const std::byte>> pieces) override;
  // Half-closes: sends FIN. The stream may still receive. If the peer does
  // not half-close within the close timeout, the stream is reset.
  void close() override;
  // Abandons the stream at once: sends RST, and pending and later reads
  // and writes fail with "connection reset". For a stream whose other end
  // (the party it serves) has gone. Nothing happens on a stream already
  // reset, closed both ways, or of an ended session.
  void reset();
  void setReadDeadline(Clock::time_point t) override;
  void setWriteDeadline(Clock::time_point t) override;
  asio::any_io_executor executor() override;

  std::uint32_t id() const { return id_; }
  StreamState state() const { return state_; }

 private:
  friend class Session;

  // The receive buffer is a queue of chunks; received payload is appended
  // at the tail (the receiving task checked the window). The reader never
  // drops the tail chunk while it has room, since it may still be filled.
  struct Chunk {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;  // bytes filled
    std::size_t cap = 0;
  };
  // Copies a small payload into the tail chunk and commits it.
  void appendSmall(std::span<const std::byte> data);
  // Appends a whole chunk of n received bytes (a large payload).
  void appendChunk(std::unique_ptr<std::byte[]> data, std::size_t n);
  // Makes n more bytes of the tail chunk readable: lowers the receive
  // window and wakes the reader.
  void commit(std::size_t n);
  // True when what arrives can never be read: the user let go of the
  // stream, or it was reset. Such data still counts against the receive
  // window (the peer may send no more than was granted) but is dropped.
  bool readClosed() const { return userGone_ || state_ == StreamState::reset; }
  // Counts n received bytes against the receive window and drops them.
  void consumeDropped(std::size_t n) { recvWindow_ -= static_cast<std::uint32_t>(n); }
  // The user's last reference is gone: nobody will read again, so the
  // buffered data is freed and later data dropped (see readClosed()).
  void letGo();
  // Applies the flags of a frame from the peer. Fails with a protocol
  // error text when a FIN arrives in a state that does not allow it.
  Result<void> applyFlags(std::uint16_t flags);
  // The stream is reset (by the peer or by reset()): reads and writes fail,
  // the session forgets it.
  void enterReset();
  void addSendWindow(std::uint32_t n);
  // The session ended: wake everyone; reads fail unless the peer half-closed.
  void forceClose();
  // Runs the half-window rule, adding `flags` (which force a frame): returns
  // the window update frame to send, with its credit counted as granted,
  // or nothing when none is due.
  std::optional<HeaderBytes> takeWindowUpdate(std::uint16_t flags);
  // Runs the half-window rule and waits until the frame, if any, is written.
  asio::awaitable<Result<void>> sendWindowUpdate(std::uint16_t flags);
  void wakeReader();
  void wakeWriter();
  void stopCloseTimer();
  void startCloseTimer();

  std::shared_ptr<Session> session_;
  std::uint32_t id_;
  StreamState state_;
  bool sessionEnded_ = false;
  bool acknowledged_ = false;
  bool finReceived_ = false;  // the peer half-closed: reads end cleanly
  bool userGone_ = false;     // the user holds no reference any more
  std::uint32_t recvWindow_;
  std::uint32_t sendWindow_;
  // Received, unread data: chunks consumed from the front.
  std::deque<Chunk> chunks_;
  std::size_t frontOffset_ = 0;
  std::size_t buffered_ = 0;
  Clock::time_point readDeadline_ = kNoDeadline;
  Clock::time_point writeDeadline_ = kNoDeadline;
  asio::steady_timer readWake_;
  asio::steady_timer writeWake_;
  bool readerParked_ = false;  // a reader waits on readWake_
  bool writerParked_ = false;  // a writer (or open()) waits on writeWake_
  asio::steady_timer closeTimer_;
  bool closeTimerRunning_ = false;
};

}  // namespace quorvane::mux
