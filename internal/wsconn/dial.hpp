// The tunnel gateway's WebSocket carriage: dialling. dialChannel() opens
// the connection and performs the opening handshake, then hands the
// upgraded channel (channel.hpp) to a caller that runs the WebSocket on
// a loop of its own with the frame codec (frame_decoder.hpp,
// frame_encoder.hpp).
//
// The handshake: GET over TLS 1.2+ (certificate checked against the URL's
// host name or IP address, SNI for names) with Connection, Upgrade,
// Sec-WebSocket-Version 13, a fresh Sec-WebSocket-Key, Host, User-Agent and
// the caller's extra headers; no subprotocol and no extension is offered.
// Optionally through an HTTP CONNECT proxy taken from the environment (see
// proxy.hpp). The answer must be 101 with the upgrade tokens and the right
// Sec-WebSocket-Accept, no selected subprotocol and no extension. Any other
// answer is read for at most refusalBodyLimit body bytes and
// refusalBodyTimeout, then dropped; a redirect (301, 302, 303, 307, 308
// with Location) is followed up to maxRedirects times, only to https/wss on
// the original host (any port).
//
// Limits: connectTimeout for TCP (through a proxy: up to its answer to
// CONNECT), tlsTimeout for the TLS handshake, upgradeTimeout from the
// upgrade request written to the end of the answer's head (kind timeout
// when one passes).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/wsconn/channel.hpp"

namespace quorvane::wsconn {

// Payload bytes accepted per received message: the limit the channel's
// owner sets on its frame decoder.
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
  // For the channel's owner, once the WebSocket is open: how long its close
  // frame may take to be written, then how long the gateway's is awaited.
  std::chrono::milliseconds closeWriteTimeout{5000};
  std::chrono::milliseconds closeWaitTimeout{5000};
  // Redirects followed during the handshake.
  int maxRedirects = 5;
  // When non-empty, the PEM file of trusted certificates used instead of the
  // platform's trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR).
  std::string trustFile;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Opens a WebSocket to `url` ("wss://host[:port]/path?query"; "https" is read
// the same way; other schemes fail) with the extra handshake headers
// `headers` (sent to the gateway only, never to a proxy). Proxy:
// HTTPS_PROXY / https_proxy, unless the host is listed in NO_PROXY /
// no_proxy; user information in the proxy address becomes a
// Proxy-Authorization header of the CONNECT request only.
// Cancelled when ctx ends (the dial fails at once with kind canceled); the
// channel returned is not bound to ctx.
// On success returns the upgraded channel, on the executor of the calling
// coroutine; bytes that followed the upgrade answer are already in its
// in(). On failure returns an error whose text names the step that failed
// (it is never shown to the user).
// (settings has no default argument: GCC 12 destroys a defaulted by-value
// parameter of a coroutine twice.)
asio::awaitable<Result<std::unique_ptr<Channel>>> dialChannel(Context& ctx, std::string url,
                                                              HeaderList headers,
                                                              DialSettings settings);

}  // namespace quorvane::wsconn
