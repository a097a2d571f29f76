// A hostile-or-honest WebSocket gateway for tests, on loopback only: a
// fresh certificate authority (its PEM file is what the agent trusts), a
// server certificate for 127.0.0.1 and localhost, listeners on ephemeral
// ports, and per accepted connection: the TLS handshake, the upgrade
// request read and logged, then the test's handler, which may upgrade with
// Beast (server role) and talk, or write raw bytes under TLS.
//
// Everything runs on the io_context given; the gateway must outlive it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "devplane/erased_layer.hpp"

namespace quorvane::testkit {

namespace gw {
namespace asio = boost::asio;
namespace beast = boost::beast;
using Request = beast::http::request<beast::http::string_body>;
// No compression (the agent offers none), and the TLS stream behind a
// handler-erasing layer: each WebSocket operation the tests use no longer
// compiles its own copy of the TLS operations.
using ServerWs =
    beast::websocket::stream<devplane::ErasedLayer<beast::ssl_stream<asio::ip::tcp::socket>>, false>;
// What the gateway does with one connection once it has read the upgrade
// request.
using Handler = std::function<asio::awaitable<void>(ServerWs&, Request)>;

// What the gateway saw.
struct Log {
  std::vector<Request> requests;
  int connections = 0;
};

// What a gateway that upgraded and then read until the end received.
struct Peer {
  std::vector<std::pair<bool, std::string>> messages;  // (binary, payload)
  std::optional<beast::websocket::close_reason> closeSeen;
  bool ended = false;
};
}  // namespace gw

class WsGateway {
 public:
  // Writes the CA's certificate to dir/ca.pem (and the gateway's
  // certificate and key beside it, as writeTestCertificates does).
  WsGateway(boost::asio::io_context& io, const std::filesystem::path& dir);

  // The PEM file of the certificate authority that signed the gateway's.
  const std::string& trustFile() const { return trustFile_; }
  boost::asio::ssl::context& tls() { return tls_; }

  // A listener on 127.0.0.1 with an ephemeral port, owned by the gateway.
  boost::asio::ip::tcp::acceptor& listen();
  static unsigned short portOf(boost::asio::ip::tcp::acceptor& a) { return a.local_endpoint().port(); }

  // Serves `count` connections on acc one after another: TLS (with `tls`,
  // else the gateway's own certificate), read the upgrade request (logged),
  // then handler.
  void serve(boost::asio::ip::tcp::acceptor& acc, std::shared_ptr<gw::Log> log, gw::Handler handler,
             int count = 1, boost::asio::ssl::context* tls = nullptr);

 private:
  boost::asio::io_context& io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  std::string trustFile_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
};

// A 101 answer for req with optional extra header lines and, when given,
// another Sec-WebSocket-Accept value than the right one.
std::string switchAnswer(const gw::Request& req, const std::string& extra = "", std::string accept = "");

// Writes raw bytes under the gateway's TLS.
boost::asio::awaitable<void> writeRaw(gw::ServerWs& ws, std::string bytes);

// Reads messages (at most 1000) until the agent closes; records them and
// the agent's close frame.
boost::asio::awaitable<void> readUntilEnd(gw::ServerWs& ws, std::shared_ptr<gw::Peer> peer);

}  // namespace quorvane::testkit
