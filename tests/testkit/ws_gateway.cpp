/*
 * Accepts loopback connections in coroutines on the caller's io_context, reads one upgrade request
 * from each and hands the connection to a handler. serve gives the handler a Beast WebSocket
 * stream over TLS that is not yet upgraded; serveRaw gives it a RawConn, which hides whether TLS
 * is in use. Both take connections strictly in turn, and whatever they log or record is shared
 * with the test through shared pointers. The free functions at the end are building blocks for
 * handlers.
 */
#include "tests/testkit/ws_gateway.hpp"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "tests/testkit/test_certificates.hpp"
#include "tests/testkit/ws_accept.hpp"

namespace quorvane::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as values, so a failed handshake or read can be skipped without an exception
// ending the accept loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

GatewayTls::GatewayTls(const std::filesystem::path& dir) {
  if (auto made = writeTestCertificates(dir, {"127.0.0.1"}, {"localhost"}); !made) {
    throw std::runtime_error(made.error().message);
  }
  trustFile_ = (dir / "ca.pem").string();
  // Loads the files written above, so it has to come after the check.
  presentCertificate(context_, dir);
}

WsGateway::WsGateway(asio::io_context& io, const std::filesystem::path& dir)
    : io_(io), tls_(std::make_shared<GatewayTls>(dir)) {}

WsGateway::WsGateway(asio::io_context& io, std::shared_ptr<GatewayTls> tls) : io_(io), tls_(std::move(tls)) {}

tcp::acceptor& WsGateway::listen() {
  // Port 0 lets the system choose a free port, which portOf reads back. Each acceptor is allocated
  // separately, so references returned earlier stay valid when the vector grows.
  acceptors_.push_back(std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  return *acceptors_.back();
}

void WsGateway::serve(tcp::acceptor& acc, std::shared_ptr<gw::Log> log, gw::Handler handler, int count,
                      ssl::context* tls) {
  // Without an explicit context the gateway's own identity is used, so tls_ must not be null in
  // that case.
  if (!tls) tls = &tls_->context();
  asio::co_spawn(
      io_,
      [tls, &acc, log, handler, count]() -> asio::awaitable<void> {
        // Failed connections count too: with count 2 and a failed first handshake, the handler
        // runs at most once. A failed accept ends serving altogether.
        for (int i = 0; i < count; ++i) {
          auto [aec, sock] = co_await acc.async_accept(kTuple);
          if (aec) co_return;
          if (log) ++log->connections;
          gw::ServerWs ws(std::move(sock), *tls);
          auto [hec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::server, kTuple);
          if (hec) continue;
          beast::flat_buffer buf;
          gw::Request req;
          auto [rec, rn] = co_await http::async_read(ws.next_layer(), buf, req, kTuple);
          if (rec) continue;
          if (log) log->requests.push_back(req);
          // Awaited, so the next connection is accepted only when this handler has finished.
          co_await handler(ws, req);
        }
      },
      asio::detached);
}

void WsGateway::serveRaw(tcp::acceptor& acc, std::shared_ptr<gw::Log> log, gw::RawHandler handler, bool tls,
                         int count) {
  ssl::context* ctx = tls ? &tls_->context() : nullptr;
  asio::co_spawn(
      io_,
      [ctx, &acc, log, handler, count]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          auto [aec, sock] = co_await acc.async_accept(kTuple);
          if (aec) co_return;
          if (log) ++log->connections;
          boost::system::error_code ignored;
          sock.set_option(tcp::no_delay(true), ignored);
          // Shared ownership lets a handler keep the connection after it returns.
          auto conn = std::make_shared<gw::RawConn>(std::move(sock), ctx);
          // An error code converts to true when it holds an error, so this skips the connection on
          // failure.
          if (co_await conn->handshake()) continue;
          beast::flat_buffer buf;
          gw::Request req;
          if (co_await conn->readRequest(buf, req)) continue;
          if (log) log->requests.push_back(req);
          co_await handler(std::move(conn), std::move(req));
        }
      },
      asio::detached);
}

namespace gw {

RawConn::RawConn(tcp::socket s, ssl::context* tls)
    : s_(tls ? decltype(s_)(std::in_place_index<1>, std::move(s), *tls) : decltype(s_)(std::move(s))) {}

asio::awaitable<boost::system::error_code> RawConn::handshake() {
  auto* t = std::get_if<1>(&s_);
  if (!t) co_return boost::system::error_code{};
  auto [ec] = co_await t->async_handshake(ssl::stream_base::server, kTuple);
  co_return ec;
}

asio::awaitable<boost::system::error_code> RawConn::readRequest(beast::flat_buffer& buf, Request& req) {
  // Both alternatives yield the same awaitable type, so visit can return it and the wait happens
  // outside.
  auto [ec, n] = co_await std::visit([&](auto& s) { return http::async_read(s, buf, req, kTuple); }, s_);
  co_return ec;
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> RawConn::readSome(asio::mutable_buffer b) {
  auto [ec, n] = co_await std::visit([&](auto& s) { return s.async_read_some(b, kTuple); }, s_);
  co_return std::pair{ec, n};
}

asio::awaitable<boost::system::error_code> RawConn::writeAll(asio::const_buffer b) {
  auto [ec, n] = co_await std::visit([&](auto& s) { return asio::async_write(s, b, kTuple); }, s_);
  co_return ec;
}

tcp::socket& RawConn::socket() {
  // Returns the TCP socket beneath TLS, which is why shutdownSend bypasses the TLS layer.
  if (auto* t = std::get_if<1>(&s_)) return t->next_layer();
  return std::get<0>(s_);
}

void RawConn::shutdownSend() {
  boost::system::error_code ignored;
  socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace gw

std::string switchAnswer(const gw::Request& req, const std::string& extra, std::string accept) {
  if (accept.empty()) accept = webSocketAccept(std::string(req[http::field::sec_websocket_key]));
  // extra must end each of its lines with CRLF, as in "X-A: 1\r\n"; the last CRLF is then the
  // blank line that ends the head.
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Accept: " + accept + "\r\n" + extra + "\r\n";
}

// bytes is taken by value so that it lives in the coroutine until the write completes.
asio::awaitable<void> writeRaw(gw::ServerWs& ws, std::string bytes) {
  co_await asio::async_write(ws.next_layer(), asio::buffer(bytes), kTuple);
}

asio::awaitable<void> readUntilEnd(gw::ServerWs& ws, std::shared_ptr<gw::Peer> peer) {
  for (int i = 0; i < 1000; ++i) {
    // A new buffer for each round keeps one message's bytes out of the next.
    beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, kTuple);
    if (ec) {
      // Beast keeps a received close frame's reason also when answering
      // it failed (the agent may already be tearing the connection down).
      if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none) {
        peer->closeSeen = ws.reason();
      }
      break;
    }
    peer->messages.emplace_back(ws.got_binary(), beast::buffers_to_string(b.data()));
  }
  // Also set when the limit of 1000 messages is reached, so closeSeen is what shows a received
  // close frame.
  peer->ended = true;
}

}  // namespace quorvane::testkit
