// The control frames the admin interface sends on a gateway WebSocket
// connection: a ping, and a close frame with the wait for the agent's.
#include "devplane/ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::devplane {

namespace websocket = boost::beast::websocket;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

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

}  // namespace quorvane::devplane
