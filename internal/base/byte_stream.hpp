// The byte-stream contract shared by the tunnel's request forwarding, the
// stream multiplexer (whose streams implement it and which runs over it) and
// the WebSocket carriage.
//
// A ByteStream is an ordered, bidirectional stream of bytes driven by
// coroutines on one executor; it is not thread-safe: all calls happen on
// the executor that owns it. At most one readSome and one write may be
// outstanding at a time.
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/deadline.hpp"
#include "internal/base/error.hpp"

namespace quorvane {

namespace asio = boost::asio;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Waits until at least one byte is available and copies up to buf.size()
  // bytes into buf. Returns the count (> 0 for a non-empty buf), or 0 when
  // the peer has ended its data cleanly. Fails with kind timeout when the
  // read deadline passes while waiting, and with another error when the
  // stream is reset, closed or broken.
  virtual asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) = 0;

  // Writes every byte of data, or fails (kind timeout when the write
  // deadline passes while waiting for room to send).
  virtual asio::awaitable<Result<void>> write(std::span<const std::byte> data) = 0;

  // Writes the pieces in order, as if by one write() per non-empty piece: the same
  // bytes, and for message-based streams the same messages. A stream over
  // a plain byte pipe (a socket) overrides it to hand all pieces to the
  // kernel at once. Fails like write(); on failure it is unknown how many
  // pieces went out.
  virtual asio::awaitable<Result<void>> writev(std::span<const std::span<const std::byte>> pieces) {
    for (auto piece : pieces) {
      if (piece.empty()) continue;
      if (auto r = co_await write(piece); !r) co_return r;
    }
    co_return Result<void>{};
  }

  // Ends this side: no more writes; the peer sees end-of-data after what was
  // written. Idempotent and never fails. Pending operations end with errors.
  virtual void close() = 0;

  // Ends both directions at once where the transport can: a pending read
  // or write ends with an error, and nothing more is received. Idempotent
  // and never fails. The default calls close(), which is enough for streams
  // whose close() already ends pending operations.
  virtual void abort() { close(); }

  // Deadlines are absolute; kNoDeadline clears one. A deadline bounds only
  // waiting; setting one wakes a waiting reader or writer so the new value
  // takes effect.
  virtual void setReadDeadline(Clock::time_point t) = 0;
  virtual void setWriteDeadline(Clock::time_point t) = 0;
  void setDeadline(Clock::time_point t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  virtual asio::any_io_executor executor() = 0;
};

}  // namespace quorvane
