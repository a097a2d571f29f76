// The data path of the gateway's WebSocket connection: binary messages in
// and out, the write lock, and dropping the connection. The admin's
// control frames (ping, close) are in ws_control.cpp.
#include "devplane/ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "internal/base/waiter.hpp"

namespace quorvane::devplane {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

WsConnection::WsConnection(WsSocket ws) : ws_(std::move(ws)), writeWake_(ws_.get_executor()) {}

asio::awaitable<Result<std::size_t>> WsConnection::readSome(std::span<std::byte> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return std::size_t{0};
  // Payload goes straight into the caller's buffer as it arrives. Empty
  // binary messages carry no bytes: read on until one does.
  for (;;) {
    if (dropped_) co_return fail(kDropped);
    auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec == websocket::error::closed) co_return std::size_t{0};
    if (ec) co_return fail("the WebSocket read failed: " + ec.message() + ".");
    if (!ws_.got_binary()) co_return fail("the agent sent a text message.");
    if (n > 0) co_return n;
  }
}

asio::awaitable<bool> WsConnection::lockWrites() {
  // Waiters share one timer; unlockWrites() cancels it to wake them all,
  // and each checks again.
  while (writing_ && !dropped_) co_await park(writeWake_, kNoDeadline);
  if (dropped_) co_return false;
  writing_ = true;
  co_return true;
}

void WsConnection::unlockWrites() {
  writing_ = false;
  writeWake_.cancel();
}

asio::awaitable<Result<void>> WsConnection::send(std::span<const std::byte> data, bool binary) {
  auto self = shared_from_this();
  if (!co_await lockWrites()) co_return fail(kDropped);
  ws_.binary(binary);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kTuple);
  ws_.binary(true);
  unlockWrites();
  if (ec) co_return fail("the WebSocket write failed: " + ec.message() + ".");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WsConnection::sendAll(
    std::span<const std::span<const std::byte>> pieces) {
  auto self = shared_from_this();
  std::size_t last = pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) last = i;
  }
  if (last == pieces.size()) co_return Result<void>{};
  if (!co_await lockWrites()) co_return fail(kDropped);
  boost::system::error_code ec;
  for (std::size_t i = 0; i <= last && !ec; ++i) {
    if (pieces[i].empty()) continue;
    if (i != last) ws_.next_layer().holdNextMessage();
    auto [wec, n] = co_await ws_.async_write(asio::buffer(pieces[i].data(), pieces[i].size()), kTuple);
    (void)n;
    ec = wec;
  }
  unlockWrites();
  if (ec) co_return fail("the WebSocket write failed: " + ec.message() + ".");
  co_return Result<void>{};
}

void WsConnection::drop() {
  if (dropped_) return;
  dropped_ = true;
  beast::get_lowest_layer(ws_).close();
  writeWake_.cancel();
}

void WsStream::close() {
  if (closed_) return;
  closed_ = true;
  asio::co_spawn(
      conn_->socket().get_executor(),
      [conn = conn_]() -> asio::awaitable<void> { co_await conn->closeWith(1000); }, asio::detached);
}

}  // namespace quorvane::devplane
