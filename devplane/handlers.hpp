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
#include <optional>
#include <string>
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

// Everything the handlers read and change.
struct State {
  Registry registry;
  FaultTable faults;
  Stats stats;
};

// An answer and how long to wait before sending it.
struct Reply {
  Response response;
  std::chrono::milliseconds delay{0};
};

// The control-plane API: counts and records the request, then answers an
// armed fault for its path or the normal answer of POST /api/enroll or
// GET /api/agent/peers; anything else gets a JSON 404.
Reply handleApi(State& state, const Request& req);

// The admin interface (tokens, devices, approvals, extra peers, faults,
// statistics). Every answer is JSON.
Response handleAdmin(State& state, const Request& req);

}  // namespace quorvane::devplane
