// One connection to the tunnel gateway, from the origin check to its end,
// and what a whole tunnel run shares between its sessions.
//
// tunnelSession checks the control-plane origin, opens the gateway's
// WebSocket with the device's bearer credential, reports the connection,
// then runs the session's loop (session_loop.hpp): the multiplexer's client
// role and the streams the gateway opens, at most four served at a time; a
// stream that arrives while four are busy is closed at once without an
// answer. The session always ends with an error that says why; the caller
// never shows it.
//
// Everything runs on one single-threaded executor: the one of the
// coroutine that awaits tunnelSession, which must be the transport's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/secret.hpp"
#include "internal/httpx/local_transport.hpp"
#include "internal/mux/config.hpp"
#include "internal/tunnel/local_target.hpp"
#include "internal/wsconn/dial.hpp"

namespace quorvane::tunnel {

inline constexpr const char* kConnectedBanner =
    "Tunnel agent connected. HTTPS terminates at the gateway; this is not end-to-end encryption.";
// Streams one session serves at once.
inline constexpr int kStreamSlots = 4;
// Each stream, the forwarded request included, is served for at most this
// long after it opened.
inline constexpr std::chrono::seconds kStreamTaskLimit{25};

// What one tunnel run shares between its sessions. A session's loop may
// outlive the session for its closing handshake, so it keeps this alive.
struct Agent {
  Context context;  // the agent context: ended by the interrupt
  LocalTarget target;
  std::unique_ptr<httpx::LocalTransport> transport;
};

// Knobs that tests change; the defaults are the product's.
struct SessionSettings {
  wsconn::DialSettings dial;
  mux::Config mux = mux::agentConfig();
  // How long each stream is served, from its opening.
  std::chrono::milliseconds streamLimit = kStreamTaskLimit;
  // Receives the connection banner (without a line break) once the session
  // is connected; the default writes it and a line break to standard error.
  std::function<void(std::string_view)> announce;
};

// "wss://HOST[:PORT]/api/agent/tunnel?id=ID" with ID form-encoded (letters,
// digits and "-_.~" kept, space as "+", every other byte as %XX).
// Requires: origin passed the origin check.
std::string gatewayAddress(std::string_view origin, std::string_view tunnelId);

// Runs one session for `tunnelId` with the identity's control-plane origin
// `server` and bearer `credential`. Returns only when the session is over,
// always with an error: "invalid control-plane origin", "gateway connection
// unavailable or unauthorized", the multiplexer's start error, or the
// accept error that ended it. Ends early when agent->context ends.
// (settings has no default argument: GCC 12 destroys a defaulted by-value
// parameter of a coroutine twice.)
asio::awaitable<Error> tunnelSession(std::shared_ptr<Agent> agent, std::string tunnelId,
                                     std::string server, Secret credential,
                                     SessionSettings settings);

}  // namespace quorvane::tunnel
