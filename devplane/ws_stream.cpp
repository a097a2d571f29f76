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
const char* const kDropped = "the gateway connection was dropped";
}  // namespace

WsConnection::WsConnection(WsSocket ws) : ws_(std::move(ws)), writeWake_(ws_.get_executor()) {}

asio::awaitable<Result<std::size_t>> WsConnection::readSome(std::span<std::byte> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return std::size_t{0};
  // Empty binary messages carry no bytes: read on until one does.
  while (message_.size() == 0) {
    if (dropped_) co_return fail(kDropped);
    auto [ec, n] = co_await ws_.async_read(message_, kTuple);
    if (ec == websocket::error::closed) co_return std::size_t{0};
    if (ec) co_return fail("the WebSocket read failed: " + ec.message() + ".");
    if (!ws_.got_binary()) {
      message_.clear();
      co_return fail("the agent sent a text message.");
    }
  }
  std::size_t n = std::min(buf.size(), message_.size());
  asio::buffer_copy(asio::buffer(buf.data(), n), message_.data());
  message_.consume(n);
  co_return n;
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

asio::awaitable<Result<void>> WsConnection::ping(std::string payload) {
  auto self = shared_from_this();
  if (payload.size() > websocket::ping_data::static_capacity)
    co_return fail("a ping payload holds at most 125 bytes.");
  if (!co_await lockWrites()) co_return fail(kDropped);
  auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), kTuple);
  unlockWrites();
  if (ec) co_return fail("the WebSocket ping failed: " + ec.message() + ".");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WsConnection::closeWith(std::uint16_t code) {
  auto self = shared_from_this();
  if (!co_await lockWrites()) co_return fail(kDropped);
  auto [ec] = co_await ws_.async_close(websocket::close_reason(code), kTuple);
  unlockWrites();
  if (!ec && ws_.reason().code != websocket::close_code::none && onPeerClose_)
    onPeerClose_(ws_.reason().code);
  if (ec) co_return fail("the WebSocket close failed: " + ec.message() + ".");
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
