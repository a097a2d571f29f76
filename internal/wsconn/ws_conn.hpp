// The tunnel gateway's WebSocket carriage: one client WebSocket connection
// over TLS, used as a plain ordered byte stream of binary messages.
//
// dial() performs the opening handshake (optionally through an HTTP CONNECT
// proxy taken from the environment, following a bounded number of redirects
// that stay on https/wss and on the origin's host); the Connection it returns
// is a ByteStream:
//  - write() sends exactly one binary message (one frame, FIN set, a fresh
//    mask) carrying the bytes;
//  - readSome() returns payload bytes of consecutive binary messages as one
//    stream (fragments joined); 0 after the gateway closed with 1000 or
//    1001; an error after any other close code, a text message (close 1003
//    sent), a message over the read limit (close 1009 sent) or a protocol
//    violation (close 1002 sent). Pings are answered with the same payload
//    and close frames echoed, serialised with data messages.
//  - close() runs the closing handshake (close 1000, 5 s to write it, 5 s
//    for the gateway's close frame), then closes the TCP connection;
//    abort() closes the TCP connection at once without a close frame.
//
// Everything runs on the executor of the coroutine that called dial();
// one reader and one writer may be outstanding at a time. Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quorvane::wsconn {

// Payload bytes accepted per received message.
inline constexpr std::size_t kReadLimit = 1048576;

struct DialSettings {
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsTimeout{10000};
  // Limits for reading the body of an answer other than 101.
  std::size_t refusalBodyLimit = 1024;
  std::chrono::milliseconds refusalBodyTimeout{3000};
  // Close procedure: writing the close frame, then waiting for the peer's.
  std::chrono::milliseconds closeWriteTimeout{5000};
  std::chrono::milliseconds closeWaitTimeout{5000};
  // Redirects followed during the handshake.
  int maxRedirects = 5;
  // When non-empty, the PEM file of trusted certificates used instead of the
  // platform's trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR).
  std::string trustFile;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Connection : public ByteStream {
 public:
  // The per-message read limit (kReadLimit unless changed); a message whose
  // payload exceeds it ends the connection with close code 1009.
  virtual void setReadLimit(std::size_t bytes) = 0;
};

// Opens a WebSocket to `url` ("wss://host[:port]/path?query"; "https" is read
// the same way) with the extra handshake headers `headers` (sent to the
// gateway only, never to a proxy). Proxy: HTTPS_PROXY / https_proxy, unless
// the host is listed in NO_PROXY / no_proxy; user information in the proxy
// address becomes a Proxy-Authorization header of the CONNECT request only.
// Cancelled when ctx ends (the dial fails at once); the returned connection
// stays bound to ctx: when it ends, the connection is aborted and pending or
// later reads and writes fail. ctx must outlive the connection.
// On success returns the open connection; on failure returns an error whose
// text names the step that failed (it is never shown to the user).
asio::awaitable<Result<std::unique_ptr<Connection>>> dial(Context& ctx, std::string url,
                                                          HeaderList headers,
                                                          DialSettings settings = {});

}  // namespace quorvane::wsconn
