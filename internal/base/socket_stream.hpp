// A ByteStream over a connected TCP socket. Deadlines are read when an
// operation starts waiting: a deadline changed during a wait applies to the
// next operation.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/byte_stream.hpp"

namespace quorvane {

class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket);

  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Result<void>> write(std::span<const std::byte> data) override;
  // All pieces in one gathered write (sendmsg) where the socket takes them.
  asio::awaitable<Result<void>> writev(std::span<const std::span<const std::byte>> pieces) override;
  // Shuts down the sending direction; the socket is closed on destruction.
  void close() override;
  // Shuts down both directions (the peer still gets what was already
  // written, then end-of-data) and cancels pending operations.
  void abort() override;
  void setReadDeadline(Clock::time_point t) override { readDeadline_ = t; }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_ = t; }
  asio::any_io_executor executor() override { return socket_.get_executor(); }

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  Clock::time_point readDeadline_ = kNoDeadline;
  Clock::time_point writeDeadline_ = kNoDeadline;
};

}  // namespace quorvane
