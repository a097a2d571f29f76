// The file server's HTTP/1.1 listener: plain TCP on one address, a
// coroutine per connection, every request handed to the file request
// handler. Limits: the request head must arrive within `headTimeout` and
// is at most `headLimit` bytes (a longer head gets 431 and the connection
// is closed); the whole request within `readTimeout` of its start; the
// answer within `writeTimeout` of the end of the head; an idle keep-alive
// connection is closed after `idleTimeout`. A request whose body length
// cannot be known (a transfer coding other than a lone chunked, chunked
// beside Content-Length, differing lengths) is refused with 400 or 501
// before the handler, and the connection closed. A connection closed
// after an answer is drained briefly first, so the answer is not lost to
// a reset while the client still sends.
//
// Downloads go out through sendfile(2), which cannot ask for MSG_NOSIGNAL:
// the process that runs a server must ignore SIGPIPE, or a client that goes
// away mid-download kills it. The server leaves process-wide signal
// handling to its owner (the files-serve command ignores SIGPIPE).
//
// Thread-safety: the io_context may be run by several threads. The accept
// loop and the connection registry live on one strand, each connection on
// its own strand. shutdown() may be called from any coroutine.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "internal/base/error.hpp"
#include "internal/files/handler.hpp"

namespace quorvane::files {

struct ServerConfig {
  std::chrono::milliseconds headTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds readTimeout{std::chrono::seconds(300)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(300)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds shutdownLimit{std::chrono::seconds(5)};
  std::size_t headLimit = 16384 + 4096;
};

class Server {
 public:
  Server(asio::any_io_executor ex, Handler& handler, ServerConfig config = {});
  ~Server();

  // Binds and listens on `endpoint` (port 0 picks a free port). On failure
  // returns "listen tcp ADDR: reason".
  Result<void> listen(const asio::ip::tcp::endpoint& endpoint);
  asio::ip::tcp::endpoint localEndpoint() const;

  // Accepts connections until shutdown() closes the listener, then
  // returns success; any other end of accepting returns its error. Runs
  // on the server's strand: spawn it with co_spawn(server.strand(), ...).
  asio::awaitable<Result<void>> serve();

  // Graceful shutdown: closes the listener and idle connections, lets
  // active requests finish within `shutdownLimit`, then cuts the rest.
  // Completes once every connection task has ended.
  asio::awaitable<void> shutdown();

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  int liveConnections() const { return live_.load(); }

  struct Conn;

 private:
  asio::awaitable<void> runConnection(std::shared_ptr<Conn> c);
  // Closes a connection whose client may still be sending: shuts down the
  // sending side, drains for a bounded time and byte count, then closes.
  asio::awaitable<void> lingeringClose(Conn& c);

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::acceptor acceptor_;
  Handler& handler_;
  ServerConfig config_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> live_{0};
  std::set<std::shared_ptr<Conn>> conns_;  // touched only on strand_
};

}  // namespace quorvane::files
