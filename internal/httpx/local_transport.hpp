// The HTTP/1.1 client of the tunnel agent toward the one local application.
// It connects only to the dial address it was built with, whatever a request
// names: nothing that arrives through the tunnel can point it elsewhere.
// No proxy, no compression, no redirects, no cookies, HTTP/1.1 only (no
// ALPN), TLS 1.2 or newer with the certificate verified for the target's
// address against the trust store.
//
// It runs as small state machines on the executor given at creation: a
// non-blocking socket waited on through Asio's reactor, the system calls
// (and TLS over buffers of our own) made directly, one timer for the whole
// transport, no coroutine on the way. roundTrip is the same exchange for a
// coroutine.
//
// Thread-safety: all calls on the executor given at creation (one
// io_context thread). Several exchanges may run at once; the pool of idle
// connections is the only state they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/message.hpp"

namespace quorvane::httpx {

struct LocalTransportSettings {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds handshakeTimeout{5000};
  // From the moment the whole request is written until the answer head is in.
  std::chrono::milliseconds headTimeout{10000};
  // Status line and header lines of an answer together.
  std::size_t headLimit = 32768;
  // Idle connections kept for reuse.
  std::size_t maxIdle = 4;
  // When non-empty, the PEM file of trusted certificates used instead of the
  // platform's trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR).
  std::string trustFile;
};

class LocalTransport {
 public:
  // Builds a transport for `dialAddress` ("127.0.0.1:3000", "[::1]:8080");
  // https selects TLS with serverName (an IP address text or a host name) as
  // the name the certificate must carry.
  // On success returns the transport; on failure (address not an IP with a
  // port, trust store unreadable) returns the error.
  static Result<std::unique_ptr<LocalTransport>> create(asio::any_io_executor ex, bool https,
                                                        const std::string& dialAddress,
                                                        const std::string& serverName,
                                                        LocalTransportSettings settings = {});
  ~LocalTransport();
  LocalTransport(const LocalTransport&) = delete;
  LocalTransport& operator=(const LocalTransport&) = delete;

  // One exchange in progress, as start() hands it out. Dropping the handle
  // leaves the exchange running; it is kept only to cancel it.
  class Exchange {
   public:
    virtual ~Exchange() = default;
    // Ends the exchange at once with an error of kind canceled (`done`
    // still runs once, later, on the executor) and closes its connection,
    // which never returns to the pool. Does nothing once `done` was given
    // its result.
    virtual void cancel() = 0;
  };
  // Receives the result of one exchange, by move.
  using Done = std::move_only_function<void(Result<Response>)>;

  // Sends req on an idle pooled connection or a new one and reads the whole
  // answer: informational (1xx) answers skipped, body framed by length,
  // chunked coding or end of connection, at most bodyLimit body bytes.
  // Everything ends by `deadline`; besides, connecting has
  // settings.connectTimeout, the TLS handshake settings.handshakeTimeout,
  // and the answer head must be in settings.headTimeout after the whole
  // request was written. A connection whose answer was read completely and
  // that may stay open returns to the pool, but only when nothing past the
  // answer's end has arrived (in the read buffer or the TLS layer); while
  // pooled it waits for readability, and data or a close arriving then
  // drops it, so taking it again costs no system call. A request of which
  // no byte could be written on a pooled connection because the
  // application had closed it is retried once on a new connection; one
  // that failed part-way is not. So is a GET, HEAD, OPTIONS or TRACE
  // request sent whole on a pooled connection that then ended without any
  // byte of an answer (the application closed it as it was taken). A body
  // framed by Content-Length is read straight into the answer's body, sized
  // once. The answer's reason is the text after the code exactly (""
  // when none).
  // On an idle pooled connection the request is sent before start()
  // returns. `done` runs exactly once, on the executor, never from inside
  // start() or cancel(): with the answer (canonical header names), or with
  // the error (refused, timed out, TLS rejected, head too large or late,
  // body over the limit, malformed, canceled). Destroying the transport
  // cancels every exchange still running (their `done` still runs, later,
  // on the executor).
  std::shared_ptr<Exchange> start(Request req, Clock::time_point deadline, std::size_t bodyLimit,
                                  Done done);

  // start() for a coroutine: the same exchange (req is not copied, and
  // must stay as it is until the result is in); cancellation of the
  // awaiting coroutine cancels it.
  asio::awaitable<Result<Response>> roundTrip(const Request& req, Clock::time_point deadline,
                                              std::size_t bodyLimit);

  // Closes every idle pooled connection.
  void closeIdle();
  std::size_t idleCount() const;

 private:
  struct Impl;
  explicit LocalTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::httpx
