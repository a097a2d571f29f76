// The stand-in's tunnel gateway: the far end of the agent's tunnel.
//
// An admitted WebSocket handshake on the API port (handlers.hpp decides)
// becomes a tunnel session: the WebSocket is accepted (no subprotocol, no
// extension, 1 MiB read limit, binary messages) and the multiplexer's
// server role runs over it. Each connection to the public HTTP port carries
// one HTTP/1.1 request: it is sent as raw bytes down a new stream of the
// most recently connected live session, and every byte the agent writes
// back on that stream goes to the client unchanged until the stream ends;
// then the client connection is closed. Without a live session, or when the
// stream cannot be opened, the client gets a 502.
//
// Admin commands act on every live session at once. Counters go to
// State::gateway.
//
// Not thread-safe: everything runs on the server's single I/O thread. The
// object must outlive the io_context's coroutines (declare it before the
// io_context); sessions are owned by their coroutines, not by this object.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <list>
#include <memory>

#include "devplane/handlers.hpp"

namespace quorvane::mux {
class Session;
}

namespace quorvane::devplane {

class WsConnection;

class Gateway {
 public:
  explicit Gateway(State& state) : state_(state) {}

  // Accepts the WebSocket on `tls` with the already-read, admitted
  // handshake request and serves the tunnel session until it ends.
  boost::asio::awaitable<void> serve(boost::beast::ssl_stream<boost::beast::tcp_stream> tls,
                                     Request req);

  // Serves one connection of the public port (one request, then closed).
  boost::asio::awaitable<void> relay(boost::asio::ip::tcp::socket client);

  // Starts `cmd` on every live session; returns how many.
  std::size_t command(const GatewayCommand& cmd);

  // Ends every live session at once (used when the server stops).
  void closeAll();

 private:
  struct Live {
    std::shared_ptr<WsConnection> conn;
    std::shared_ptr<mux::Session> session;
  };

  State& state_;
  std::list<Live*> live_;  // in connection order; entries owned by serve()
};

}  // namespace quorvane::devplane
