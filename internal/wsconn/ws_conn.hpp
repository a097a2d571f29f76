// The tunnel gateway's WebSocket carriage: one client WebSocket connection
// over TLS, used as a plain ordered byte stream of binary messages.
//
// dial() performs the opening handshake: GET over TLS 1.2+ (certificate
// checked against the URL's host name or IP address, SNI for names) with
// Connection, Upgrade, Sec-WebSocket-Version 13, a fresh Sec-WebSocket-Key,
// Host, User-Agent and the caller's extra headers; no subprotocol and no
// extension is offered. Optionally through an HTTP CONNECT proxy taken from
// the environment (see proxy.hpp). The answer must be 101 with the upgrade
// tokens and the right Sec-WebSocket-Accept, no selected
// subprotocol and no extension. Any other answer is read for at most
// refusalBodyLimit body bytes and refusalBodyTimeout, then dropped; a
// redirect (301, 302, 303, 307, 308 with Location) is followed up to
// maxRedirects times, only to https/wss on the original host (any port).
//
// The upgrade answer's head must arrive within upgradeTimeout of the
// request being written, else the dial fails with kind timeout.
//
// The Connection it returns is a ByteStream (connection.hpp has the
// machinery):
//  - write() queues exactly one binary message (one frame, FIN set, a fresh
//    mask) carrying the bytes and returns without waiting for the socket
//    unless more than 256 KiB are unsent; then it waits for room, and a
//    write whose deadline passes there fails with kind timeout and ends the
//    connection (half a message cannot be taken back). An empty write sends
//    nothing. Everything queued in one turn of the event loop (messages,
//    pongs, a close frame) leaves together: sealed into full TLS records
//    and handed to the kernel in one send. A failed send fails later
//    writes and reads.
//  - writev() queues one such message per non-empty piece, in order, byte
//    for byte as separate write() calls would; a piece that would find
//    more than 256 KiB unsent waits for room first, so that pieces given
//    at once never queue more than that and one message.
//  - readSome() returns payload bytes of consecutive binary messages as one
//    stream (fragments joined); 0 after the gateway closed with 1000 or
//    1001; an error after any other close code, a text message (close 1003
//    sent), a message over the read limit (close 1009 sent) or a protocol
//    violation (close 1002 sent; also for a close code that may not be
//    echoed: outside 1000-4999, 1004-1006, 1015-2999, or a one-byte close
//    payload). Pings are answered with the same payload and a valid close
//    frame is echoed, after which the TCP connection ends at once; after a
//    close frame of ours the gateway's is awaited at most closeWaitTimeout.
//    TLS close_notify is never awaited. A read whose deadline passes fails
//    with kind timeout and leaves the connection usable.
//  - close() fails pending and later reads and writes of the byte stream
//    and starts the closing handshake in the background: close 1000 with
//    no reason (after what was already queued), closeWriteTimeout to get it
//    written, closeWaitTimeout for the gateway's close frame, then the TCP
//    connection closes. The handshake keeps its own state alive, so the
//    Connection may be destroyed right after close(). If the connection has
//    already ended (or the gateway is closing it), close() just closes the
//    TCP connection.
//  - abort() closes the TCP connection at once, without a close frame;
//    pending operations fail. A closing handshake of ours already under way
//    (close(), or the answer to a text message) is left to finish within
//    its limits, so a close frame goes out at most once and is never cut.
//  - Destroying the Connection aborts it unless a closing handshake runs.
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
  // TCP connect (through a proxy: up to its answer to CONNECT).
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsTimeout{10000};
  // From the upgrade request written to the end of the answer's head.
  std::chrono::milliseconds upgradeTimeout{30000};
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
// the same way; other schemes fail) with the extra handshake headers
// `headers` (sent to the gateway only, never to a proxy). Proxy: HTTPS_PROXY / https_proxy, unless
// the host is listed in NO_PROXY / no_proxy; user information in the proxy
// address becomes a Proxy-Authorization header of the CONNECT request only.
// Cancelled when ctx ends (the dial fails at once); the returned connection
// stays bound to ctx: when it ends, the connection is aborted (no close
// frame) and pending or later reads and writes fail with kind canceled.
// A context destroyed before the connection simply stops being watched.
// On success returns the open connection; on failure returns an error whose
// text names the step that failed (it is never shown to the user).
// (settings has no default argument: GCC 12 destroys a defaulted by-value
// parameter of a coroutine twice.)
asio::awaitable<Result<std::unique_ptr<Connection>>> dial(Context& ctx, std::string url,
                                                          HeaderList headers,
                                                          DialSettings settings);

class Channel;

// dial() without the Connection: the upgraded TLS channel itself
// (connection.hpp), for a caller that runs the WebSocket on a loop of its
// own. Bytes that followed the upgrade answer are already in its in().
// The channel is not bound to ctx.
asio::awaitable<Result<std::unique_ptr<Channel>>> dialChannel(Context& ctx, std::string url,
                                                              HeaderList headers,
                                                              DialSettings settings);

}  // namespace quorvane::wsconn
