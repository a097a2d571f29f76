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
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

WsGateway::WsGateway(asio::io_context& io, const std::filesystem::path& dir) : io_(io) {
  if (auto made = writeTestCertificates(dir, {"127.0.0.1"}, {"localhost"}); !made) {
    throw std::runtime_error(made.error().message);
  }
  trustFile_ = (dir / "ca.pem").string();
  presentCertificate(tls_, dir);
}

tcp::acceptor& WsGateway::listen() {
  acceptors_.push_back(std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  return *acceptors_.back();
}

void WsGateway::serve(tcp::acceptor& acc, std::shared_ptr<gw::Log> log, gw::Handler handler, int count,
                      ssl::context* tls) {
  if (!tls) tls = &tls_;
  asio::co_spawn(
      io_,
      [tls, &acc, log, handler, count]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          auto [aec, sock] = co_await acc.async_accept(kTuple);
          if (aec) co_return;
          ++log->connections;
          gw::ServerWs ws(std::move(sock), *tls);
          auto [hec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::server, kTuple);
          if (hec) continue;
          beast::flat_buffer buf;
          gw::Request req;
          auto [rec, rn] = co_await http::async_read(ws.next_layer(), buf, req, kTuple);
          if (rec) continue;
          log->requests.push_back(req);
          co_await handler(ws, req);
        }
      },
      asio::detached);
}

std::string switchAnswer(const gw::Request& req, const std::string& extra, std::string accept) {
  if (accept.empty()) accept = webSocketAccept(std::string(req[http::field::sec_websocket_key]));
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Accept: " + accept + "\r\n" + extra + "\r\n";
}

asio::awaitable<void> writeRaw(gw::ServerWs& ws, std::string bytes) {
  co_await asio::async_write(ws.next_layer(), asio::buffer(bytes), kTuple);
}

asio::awaitable<void> readUntilEnd(gw::ServerWs& ws, std::shared_ptr<gw::Peer> peer) {
  for (int i = 0; i < 1000; ++i) {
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
  peer->ended = true;
}

}  // namespace quorvane::testkit
