#include "internal/base/socket_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>

namespace quorvane {

using namespace asio::experimental::awaitable_operators;
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

SocketStream::SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

asio::awaitable<Result<std::size_t>> SocketStream::readSome(std::span<std::byte> buf) {
  auto op = socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  boost::system::error_code ec;
  std::size_t n = 0;
  if (readDeadline_ == kNoDeadline) {
    std::tie(ec, n) = co_await std::move(op);
  } else {
    asio::steady_timer timer(socket_.get_executor(), readDeadline_);
    auto r = co_await (std::move(op) || timer.async_wait(kTuple));
    if (r.index() == 1) co_return fail("i/o deadline reached", ErrorKind::timeout);
    std::tie(ec, n) = std::get<0>(r);
  }
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return fail(ec.message());
  co_return n;
}

namespace {

// Writes every byte of `buffers` (a buffer sequence that outlives the
// operation) before `deadline`.
template <typename Buffers>
asio::awaitable<Result<void>> writeAll(asio::ip::tcp::socket& socket, const Buffers& buffers,
                                       Clock::time_point deadline) {
  auto op = asio::async_write(socket, buffers, kTuple);
  boost::system::error_code ec;
  if (deadline == kNoDeadline) {
    std::tie(ec, std::ignore) = co_await std::move(op);
  } else {
    asio::steady_timer timer(socket.get_executor(), deadline);
    auto r = co_await (std::move(op) || timer.async_wait(kTuple));
    if (r.index() == 1) co_return fail("i/o deadline reached", ErrorKind::timeout);
    std::tie(ec, std::ignore) = std::get<0>(r);
  }
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> SocketStream::write(std::span<const std::byte> data) {
  co_return co_await writeAll(socket_, asio::buffer(data.data(), data.size()), writeDeadline_);
}

asio::awaitable<Result<void>> SocketStream::writev(std::span<const std::span<const std::byte>> pieces) {
  // Asio hands at most 64 buffers to one sendmsg and loops for the rest.
  boost::container::small_vector<asio::const_buffer, 16> buffers;
  for (auto p : pieces) {
    if (!p.empty()) buffers.emplace_back(p.data(), p.size());
  }
  // A view of the pieces, not the vector itself, goes into the operation:
  // it is cheap to copy and stays valid in this frame until the write ends.
  co_return co_await writeAll(socket_, std::span<const asio::const_buffer>(buffers.data(), buffers.size()),
                              writeDeadline_);
}

void SocketStream::close() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void SocketStream::abort() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.cancel(ec);
}

}  // namespace quorvane
