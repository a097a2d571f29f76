// Request routing of the stand-in, in one place: the control-plane API
// served over HTTPS and the admin interface that tests and the demo use to
// drive its state. Handlers are plain functions from a parsed request to an
// answer; connection handling lives in server.hpp.
//
// Not thread-safe: every call runs on the server's single I/O thread.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devplane/faults.hpp"
#include "devplane/registry.hpp"

namespace quorvane::devplane {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One API request as it arrived, for tests that check exact bytes.
struct RecordedRequest {
  std::string method;
  std::string path;  // the request target, query included
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
};

struct Stats {
  std::uint64_t handshakes = 0;  // completed TLS server handshakes on the API port
  std::uint64_t requests = 0;    // API requests read
  std::optional<RecordedRequest> lastRequest;
};

// What the tunnel gateway has seen since start.
struct GatewayStats {
  std::uint64_t sessions = 0;       // tunnel sessions opened (WebSocket accepted)
  std::uint64_t live = 0;           // tunnel sessions open now
  std::uint64_t streams = 0;        // streams opened to agents
  std::uint64_t pingsAnswered = 0;  // pongs received for the gateway's pings
  std::string lastPong;             // payload of the last such pong
  unsigned lastCloseCode = 0;       // close code last received from an agent; 0 if none
};

// An admin action on the live tunnel sessions (POST /admin/gateway).
struct GatewayCommand {
  enum class Kind { drop, text, oversize, ping, close };
  Kind kind = Kind::drop;
  std::string payload;     // ping
  std::uint16_t code = 0;  // close
};

// Everything the handlers read and change.
struct State {
  Registry registry;
  FaultTable faults;
  Stats stats;
  GatewayStats gateway;
  // Applies a command to every live tunnel session and returns how many it
  // acted on; set by the server.
  std::function<std::size_t(const GatewayCommand&)> commandGateway;
};

// The path of the tunnel gateway's WebSocket endpoint.
inline constexpr std::string_view kTunnelPath = "/api/agent/tunnel";

// An answer and how long to wait before sending it.
struct Reply {
  Response response;
  std::chrono::milliseconds delay{0};
  // Set instead of an answer when a WebSocket handshake on kTunnelPath was
  // admitted: the connection then belongs to the tunnel gateway.
  bool upgrade = false;
};

// The control-plane API: counts and records the request, then answers an
// armed fault for its path or the normal answer of POST /api/enroll or
// GET /api/agent/peers, or admits the tunnel handshake on kTunnelPath (a
// WebSocket upgrade with the bearer credential of an approved device and a
// non-empty "id" query parameter; else 401 for the credential or 400);
// anything else gets a JSON 404.
Reply handleApi(State& state, const Request& req);

// The admin interface (tokens, devices, approvals, extra peers, faults,
// tunnel gateway actions, statistics). Every answer is JSON.
Response handleAdmin(State& state, const Request& req);

}  // namespace quorvane::devplane
