// A hostile-or-honest WebSocket gateway for tests and fuzz targets, on
// loopback only: a fresh certificate authority (its PEM file is what the
// agent trusts), a server certificate for 127.0.0.1 and localhost,
// listeners on ephemeral ports, and per accepted connection: the TLS
// handshake, the upgrade request read and logged, then the caller's
// handler. A handler either upgrades with Beast (server role) and talks,
// or, served raw, writes its answer and frames by hand, over TLS or plain
// TCP.
//
// Everything runs on the io_context given; the gateway must outlive it.
// Needs no test framework.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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

// One accepted connection as raw bytes, over TLS or plain TCP, for
// handlers that write the upgrade answer and the frames by hand.
class RawConn {
 public:
  // Plain TCP when tls is null.
  RawConn(asio::ip::tcp::socket s, asio::ssl::context* tls);

  asio::awaitable<boost::system::error_code> handshake();  // TLS only; plain: success
  asio::awaitable<boost::system::error_code> readRequest(beast::flat_buffer& buf, Request& req);
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(asio::mutable_buffer b);
  asio::awaitable<boost::system::error_code> writeAll(asio::const_buffer b);
  // Ends the sending side of the TCP connection, without a TLS
  // close_notify, as a broken connection does.
  void shutdownSend();
  asio::ip::tcp::socket& socket();
  asio::any_io_executor executor() { return socket().get_executor(); }

 private:
  std::variant<asio::ip::tcp::socket, asio::ssl::stream<asio::ip::tcp::socket>> s_;
};
using RawHandler = std::function<asio::awaitable<void>(std::shared_ptr<RawConn>, Request)>;

// What a gateway that upgraded and then read until the end received.
struct Peer {
  std::vector<std::pair<bool, std::string>> messages;  // (binary, payload)
  std::optional<beast::websocket::close_reason> closeSeen;
  bool ended = false;
};
}  // namespace gw

// The gateway's TLS identity, made once and shareable by gateways on
// several io_contexts (a fuzz target makes one context per input).
class GatewayTls {
 public:
  // Writes the CA's certificate to dir/ca.pem (and the gateway's
  // certificate and key beside it, as writeTestCertificates does); throws
  // std::runtime_error when that fails.
  explicit GatewayTls(const std::filesystem::path& dir);

  // The PEM file of the certificate authority that signed the gateway's.
  const std::string& trustFile() const { return trustFile_; }
  boost::asio::ssl::context& context() { return context_; }

 private:
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_server};
  std::string trustFile_;
};

class WsGateway {
 public:
  // With an identity of its own, made in dir (see GatewayTls).
  WsGateway(boost::asio::io_context& io, const std::filesystem::path& dir);
  // With a shared identity; null for a gateway that serves plain TCP only.
  WsGateway(boost::asio::io_context& io, std::shared_ptr<GatewayTls> tls);

  // The PEM file of the certificate authority that signed the gateway's.
  const std::string& trustFile() const { return tls_->trustFile(); }
  boost::asio::ssl::context& tls() { return tls_->context(); }

  // A listener on 127.0.0.1 with an ephemeral port, owned by the gateway.
  boost::asio::ip::tcp::acceptor& listen();
  static unsigned short portOf(boost::asio::ip::tcp::acceptor& a) { return a.local_endpoint().port(); }

  // Serves `count` connections on acc one after another: TLS (with `tls`,
  // else the gateway's own certificate), read the upgrade request (logged),
  // then handler.
  void serve(boost::asio::ip::tcp::acceptor& acc, std::shared_ptr<gw::Log> log, gw::Handler handler,
             int count = 1, boost::asio::ssl::context* tls = nullptr);

  // Serves `count` connections on acc one after another, raw: without
  // Nagle's delay (small writes go out at once), TLS with the gateway's
  // certificate when `tls` (else plain TCP), read the upgrade request
  // (logged when log is not null), then handler. A connection that fails
  // before its request is read never reaches the handler.
  void serveRaw(boost::asio::ip::tcp::acceptor& acc, std::shared_ptr<gw::Log> log, gw::RawHandler handler,
                bool tls, int count = 1);

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<GatewayTls> tls_;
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
