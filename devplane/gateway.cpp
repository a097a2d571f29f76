// The tunnel sessions of the gateway: the WebSocket accept, the
// multiplexer's server role over it, and the admin commands on live
// sessions. The public port's relay is in gateway_relay.cpp.
#include "devplane/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "devplane/ws_stream.hpp"
#include "internal/mux/config.hpp"
#include "internal/mux/session.hpp"

namespace quorvane::devplane {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMessageLimit = 1 << 20;           // per received WebSocket message
constexpr auto kWsHandshakeTimeout = std::chrono::seconds(10);  // also bounds a close
constexpr std::size_t kOversize = kMessageLimit + 1;

// One admin command on one connection, run in the background.
asio::awaitable<void> act(std::shared_ptr<WsConnection> conn, GatewayCommand cmd) {
  using Kind = GatewayCommand::Kind;
  switch (cmd.kind) {
    case Kind::drop:
      conn->drop();
      break;
    case Kind::text: {
      const std::string hello = "hello";
      co_await conn->send(std::as_bytes(std::span(hello)), false);
      break;
    }
    case Kind::oversize: {
      std::vector<std::byte> big(kOversize, std::byte{'x'});
      co_await conn->send(big, true);
      break;
    }
    case Kind::ping:
      co_await conn->ping(cmd.payload);
      break;
    case Kind::close:
      co_await conn->closeWith(cmd.code);
      break;
  }
}

}  // namespace

asio::awaitable<void> Gateway::serve(beast::ssl_stream<beast::tcp_stream> tls, Request req) {
  auto conn = std::make_shared<WsConnection>(WsSocket(std::move(tls)));
  WsSocket& ws = conn->socket();
  // The WebSocket keeps its own time limits; the TCP layer's must be off.
  beast::get_lowest_layer(ws).expires_never();
  // No idle limit and no automatic pings: the multiplexer's keep-alive
  // watches the agent, and every pong counted below answers an admin ping.
  ws.set_option(websocket::stream_base::timeout{kWsHandshakeTimeout, websocket::stream_base::none(), false});
  ws.read_message_max(kMessageLimit);
  ws.binary(true);
  // One frame per message, so an oversized message is refused from its header.
  ws.auto_fragment(false);
  auto peerClose = [this](unsigned code) { state_.gateway.lastCloseCode = code; };
  ws.control_callback([this, &ws, peerClose](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      ++state_.gateway.pingsAnswered;
      state_.gateway.lastPong = std::string(payload);
    } else if (kind == websocket::frame_type::close) {
      peerClose(ws.reason().code);
    }
  });
  conn->onPeerClose(peerClose);
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return;

  mux::Config cfg = mux::protocolDefaults();
  cfg.logSink = [](std::string_view) {};
  auto started = mux::Session::start(std::make_unique<WsStream>(conn), mux::Role::server, cfg);
  if (!started) {
    conn->drop();
    co_return;
  }
  Live live{conn, *started};
  ++state_.gateway.sessions;
  ++state_.gateway.live;
  // Leaves the live list however this coroutine ends, also when its frame
  // is destroyed with the io_context.
  struct Leave {
    Gateway& gateway;
    std::list<Live*>::iterator pos;
    ~Leave() {
      gateway.live_.erase(pos);
      --gateway.state_.gateway.live;
    }
  } leave{*this, live_.insert(live_.end(), &live)};
  co_await live.session->finished();
}

std::size_t Gateway::command(const GatewayCommand& cmd) {
  for (Live* l : live_) {
    if (cmd.kind == GatewayCommand::Kind::drop)
      l->conn->drop();
    else
      asio::co_spawn(l->conn->socket().get_executor(), act(l->conn, cmd), asio::detached);
  }
  return live_.size();
}

void Gateway::closeAll() {
  for (Live* l : live_) l->session->close();
}

}  // namespace quorvane::devplane
