#include "devplane/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>
#include <vector>

#include "devplane/ws_stream.hpp"
#include "internal/mux/config.hpp"
#include "internal/mux/session.hpp"

namespace quorvane::devplane {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMessageLimit = 1 << 20;           // per received WebSocket message
constexpr auto kWsHandshakeTimeout = std::chrono::seconds(10);  // also bounds a close
constexpr std::uint32_t kHeaderLimit = 64 * 1024;          // public request head
constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;      // public request body
constexpr auto kRequestTimeout = std::chrono::seconds(30);  // to read the public request
constexpr auto kAnswerTimeout = std::chrono::seconds(60);   // for the agent's whole answer
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr std::size_t kOversize = kMessageLimit + 1;

// Ends a public connection without losing what was written: shut down the
// sending side, read (and drop) what the client still sends for a moment,
// so that closing does not reset the connection under the answer.
asio::awaitable<void> finish(beast::tcp_stream& client) {
  boost::system::error_code ec;
  client.socket().shutdown(tcp::socket::shutdown_send, ec);
  client.expires_after(kDrainTimeout);
  std::array<char, 4096> sink{};
  for (int i = 0; i < 1024; ++i) {
    auto [rec, n] = co_await client.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
  }
  client.close();
}

asio::awaitable<void> answer(beast::tcp_stream& client, http::status status, std::string text) {
  http::response<http::string_body> res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  client.expires_after(kWriteTimeout);
  co_await http::async_write(client, res, kTuple);
}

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

asio::awaitable<void> Gateway::relay(tcp::socket sock) {
  beast::tcp_stream client(std::move(sock));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  client.expires_after(kRequestTimeout);
  auto [rec, nread] = co_await http::async_read(client, buffer, parser, kTuple);
  if (rec) {
    if (rec != http::error::end_of_stream && rec != beast::error::timeout)
      co_await answer(client, http::status::bad_request, "bad request\n");
    co_await finish(client);
    co_return;
  }
  Request req = parser.release();

  std::shared_ptr<mux::Session> session;
  if (!live_.empty()) session = live_.back()->session;
  if (!session || session->isClosed()) {
    co_await answer(client, http::status::bad_gateway, "no tunnel session is connected\n");
    co_await finish(client);
    co_return;
  }
  auto opened = co_await session->open();
  if (!opened) {
    co_await answer(client, http::status::bad_gateway, "the agent did not accept a stream\n");
    co_await finish(client);
    co_return;
  }
  ++state_.gateway.streams;
  std::shared_ptr<mux::Stream> stream = *opened;

  std::ostringstream raw;
  raw << req;
  const std::string bytes = std::move(raw).str();
  if (co_await stream->write(std::as_bytes(std::span(bytes)))) {
    stream->setReadDeadline(Clock::now() + kAnswerTimeout);
    // Large reads: fewer system calls toward the client for big answers.
    std::vector<std::byte> chunk(65536);
    for (;;) {
      auto n = co_await stream->readSome(chunk);
      if (!n || *n == 0) break;
      client.expires_after(kWriteTimeout);
      auto [wec, nw] = co_await asio::async_write(client, asio::buffer(chunk.data(), *n), kTuple);
      if (wec) break;
    }
  }
  stream->close();
  co_await finish(client);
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
