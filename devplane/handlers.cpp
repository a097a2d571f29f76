/*
 * Turns parsed HTTP requests into answers for the agent-facing API and for the admin interface
 * that steers it. handleApi records the request, lets an armed fault replace the answer, and only
 * then routes by path; handleAdmin does neither, so admin calls leave the statistics and the fault
 * counts alone. Both work on one State, which holds the device registry, the fault table, the
 * counters and the hook into the live tunnel sessions. Request bodies pass through bodyObject and
 * the typed member readers before a handler touches that state, so a malformed body changes
 * nothing but the request record.
 */
#include "devplane/handlers.hpp"

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <string_view>

#include "devplane/secrets.hpp"

namespace quorvane::devplane {

namespace json = boost::json;

namespace {

// Mirrors the request's HTTP version and keep-alive choice. prepare_payload derives Content-Length
// from the body, so it has to stay after the body is set.
Response jsonAnswer(const Request& req, http::status status, const json::value& body) {
  Response res(status, req.version());
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  res.body() = json::serialize(body);
  res.prepare_payload();
  return res;
}

Response errorAnswer(const Request& req, http::status status, std::string_view message) {
  return jsonAnswer(req, status, json::object{{"error", message}});
}

// Shared by the agent's peer list, the admin device list and the addPeer answer: a key renamed
// here changes all three.
json::object peerJson(const Peer& p) {
  return json::object{{"id", p.id},
                      {"name", p.name},
                      {"public_key", p.publicKey},
                      {"address", p.address},
                      {"endpoint", p.endpoint}};
}

// The credential is left out on purpose of the format: among these answers only the one from
// enroll carries it.
json::object deviceJson(const Device& d) {
  json::object o = peerJson(d.info);
  o["approved"] = d.approved;
  return o;
}

// "/api/enroll?x=1" gives "/api/enroll"; without a '?' find returns npos and substr keeps the
// whole target. The result points into the request and must not outlive it.
std::string_view targetPath(const Request& req) {
  std::string_view t = req.target();
  return t.substr(0, t.find('?'));
}

// Parses a request body as one JSON object; an empty body is an empty object
// when `emptyOk`.
std::optional<json::object> bodyObject(const Request& req, bool emptyOk) {
  if (req.body().empty() && emptyOk) return json::object{};
  boost::system::error_code ec;
  // Without emptyOk an empty body ends up here and fails as incomplete JSON. Valid JSON that is
  // not an object, such as [] or null, is refused as well.
  json::value v = json::parse(req.body(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// Reads member `key` as text into `out`. A missing member leaves `out`
// unchanged; a member of another type fails.
bool textMember(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return true;
  // An explicit null is a member of another type, not a missing one, so it fails.
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// Same contract as textMember, for integers. to_number accepts a number only if it converts
// exactly: 5 and 5.0 pass, while 5.5, a value beyond 64 bits or the text "5" fails and leaves
// `out` unchanged.
bool intMember(const json::object& o, std::string_view key, std::int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return true;
  boost::system::error_code ec;
  std::int64_t n = v->to_number<std::int64_t>(ec);
  if (ec) return false;
  out = n;
  return true;
}

void record(Stats& stats, const Request& req) {
  ++stats.requests;
  RecordedRequest r;
  r.method = std::string(req.method_string());
  // Keeps the query string, unlike the path used for routing and fault lookup.
  r.path = std::string(req.target());
  for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
  r.body = req.body();
  stats.lastRequest = std::move(r);
}

Response faultAnswer(const Request& req, const Fault& f) {
  Response res;
  res.version(req.version());
  // Set as a plain number, so a fault may use a status that has no name in Beast, such as 599.
  res.result(f.status);
  res.set(http::field::content_type, "application/json");
  // set replaces an earlier field of the same name, so a fault can override the content type
  // above.
  for (const auto& [name, value] : f.headers) res.set(name, value);
  res.keep_alive(req.keep_alive());
  // These statuses carry no body on the wire.
  bool bodiless = f.status < 200 || f.status == 204 || f.status == 304;
  // For a bodiless status a configured body is dropped, because prepare_payload throws if one is
  // present. That call also comes after the fault's headers, so its computed Content-Length wins
  // over one listed there.
  if (!bodiless) res.body() = faultBody(f);
  res.prepare_payload();
  return res;
}

// The token is checked before the body, so a bad token gets 401 whatever the body holds. A
// malformed body returns before registry.enroll is reached.
Response enroll(State& state, const Request& req) {
  if (req.method() != http::verb::post) return errorAnswer(req, http::status::method_not_allowed, "method not allowed");
  std::string_view token = bearerOf(req[http::field::authorization]);
  if (!state.registry.isUnusedToken(token))
    return errorAnswer(req, http::status::unauthorized, "invalid or used enrollment token");
  auto body = bodyObject(req, false);
  std::string name, publicKey, endpoint;
  if (!body || !textMember(*body, "name", name) || !textMember(*body, "public_key", publicKey) ||
      !textMember(*body, "endpoint", endpoint))
    return errorAnswer(req, http::status::bad_request,
                       "body must be a JSON object with text members endpoint, name and public_key");
  // Members missing from the body arrive here as empty strings; judging their content is left to
  // the registry, whose message becomes the 400 answer.
  auto device = state.registry.enroll(token, std::move(name), std::move(publicKey), std::move(endpoint));
  if (!device) return errorAnswer(req, http::status::bad_request, device.error().message);
  return jsonAnswer(req, http::status::ok,
                    json::object{{"address", device->info.address},
                                 {"credential", device->credential},
                                 {"id", device->info.id}});
}

Response peers(State& state, const Request& req) {
  if (req.method() != http::verb::get) return errorAnswer(req, http::status::method_not_allowed, "method not allowed");
  Device self;
  // `self` is read only after Lookup::found; the other two results return from inside the switch.
  switch (state.registry.findByCredential(bearerOf(req[http::field::authorization]), &self)) {
    case Lookup::unknown:
      return errorAnswer(req, http::status::unauthorized, "invalid credential");
    case Lookup::pending:
      return errorAnswer(req, http::status::forbidden, "device is pending approval");
    case Lookup::found:
      break;
  }
  json::array list;
  for (const auto& p : state.registry.peersFor(self)) list.push_back(peerJson(p));
  return jsonAnswer(req, http::status::ok,
                    json::object{{"address", self.info.address}, {"peers", std::move(list)}});
}

// The tunnel gateway's handshake: refused answers close the connection,
// since the agent gives up on that connection anyway.
Reply tunnel(State& state, const Request& req) {
  auto refuse = [&](http::status status, std::string_view message) {
    Response res = errorAnswer(req, status, message);
    // errorAnswer has copied the request's keep-alive choice, so it must be overridden afterwards.
    res.keep_alive(false);
    return Reply{std::move(res)};
  };
  // Covers the method too: is_upgrade is false for anything but an HTTP/1.1 GET with the upgrade
  // headers, so no separate verb check is needed.
  if (!boost::beast::websocket::is_upgrade(req))
    return refuse(http::status::bad_request, "a WebSocket upgrade is required");
  Device self;
  switch (state.registry.findByCredential(bearerOf(req[http::field::authorization]), &self)) {
    case Lookup::unknown:
      return refuse(http::status::unauthorized, "invalid credential");
    case Lookup::pending:
      // A pending device gets 401 here but 403 from the peer list; only the message tells it from
      // an unknown credential.
      return refuse(http::status::unauthorized, "device is pending approval");
    case Lookup::found:
      break;
  }
  auto target = boost::urls::parse_origin_form(req.target());
  bool hasId = false;
  if (target) {
    auto id = target->params().find("id");
    // "?id" has no value and "?id=" has an empty one, so both are refused; "?id=t1" passes.
    hasId = id != target->params().end() && (*id).has_value && !(*id).value.empty();
  }
  if (!hasId) return refuse(http::status::bad_request, "the id query parameter is required");
  // Admits the handshake: the final true marks it, and the Response stays empty because the
  // WebSocket accept in Gateway::serve writes the actual answer.
  return Reply{Response{}, std::chrono::milliseconds(0), true};
}

Response commandGateway(State& state, const Request& req) {
  auto body = bodyObject(req, false);
  std::string action, payload;
  // 1000 is the WebSocket code for a normal closure, used when the command names none.
  std::int64_t code = 1000;
  if (!body || !textMember(*body, "action", action) || !textMember(*body, "payload", payload) ||
      !intMember(*body, "code", code))
    return errorAnswer(req, http::status::bad_request, "body must be a JSON object with a text member action");
  GatewayCommand cmd;
  if (action == "drop") cmd.kind = GatewayCommand::Kind::drop;
  else if (action == "text") cmd.kind = GatewayCommand::Kind::text;
  else if (action == "oversize") cmd.kind = GatewayCommand::Kind::oversize;
  else if (action == "ping") cmd.kind = GatewayCommand::Kind::ping;
  else if (action == "close") cmd.kind = GatewayCommand::Kind::close;
  else return errorAnswer(req, http::status::bad_request, "action must be drop, text, oversize, ping or close");
  // 125 bytes is the WebSocket limit for a control frame's payload. This check and the next apply
  // to every action, even one that uses neither value.
  if (payload.size() > 125) return errorAnswer(req, http::status::bad_request, "payload holds at most 125 bytes");
  if (code < 1000 || code > 4999) return errorAnswer(req, http::status::bad_request, "code must be from 1000 to 4999");
  cmd.payload = std::move(payload);
  // The range check above keeps this narrowing lossless.
  cmd.code = static_cast<std::uint16_t>(code);
  // With no hook installed the command still succeeds and reports 0 sessions.
  std::size_t n = state.commandGateway ? state.commandGateway(cmd) : 0;
  return jsonAnswer(req, http::status::ok, json::object{{"sessions", n}});
}

json::value statsJson(const Stats& s, const GatewayStats& g) {
  json::object o{{"handshakes", s.handshakes}, {"requests", s.requests}};
  o["gateway"] = json::object{{"sessions", g.sessions},
                              {"live", g.live},
                              {"streams", g.streams},
                              {"pings_answered", g.pingsAnswered},
                              {"last_pong", g.lastPong},
                              {"last_close_code", g.lastCloseCode}};
  // Stays null until the first API request, as only handleApi records one.
  if (!s.lastRequest) {
    o["last_request"] = nullptr;
    return o;
  }
  json::object headers;
  for (const auto& [name, value] : s.lastRequest->headers) {
    // A repeated header is shown as one comma-separated value.
    if (auto* prev = headers.if_contains(name))
      prev->as_string() = std::string(prev->as_string()) + ", " + value;
    else
      headers[name] = value;
  }
  o["last_request"] = json::object{{"method", s.lastRequest->method},
                                   {"path", s.lastRequest->path},
                                   {"headers", std::move(headers)},
                                   {"body", s.lastRequest->body}};
  return o;
}

Response setFault(State& state, const Request& req) {
  auto body = bodyObject(req, false);
  Fault f;
  // Seeded from Fault's defaults, so a body with only a path arms a single 500 answer. The 64-bit
  // copies allow range checks before anything is narrowed.
  std::int64_t status = f.status, pad = 0, delay = 0, times = f.times;
  bool ok = body && textMember(*body, "path", f.path) && intMember(*body, "status", status) &&
            textMember(*body, "body", f.body) && intMember(*body, "pad_bytes", pad) &&
            intMember(*body, "delay_ms", delay) && intMember(*body, "times", times);
  if (ok && body->contains("headers")) {
    const json::object* h = body->at("headers").if_object();
    ok = h != nullptr;
    if (ok) {
      for (const auto& kv : *h) {
        // One value that is not text rejects the whole fault, even though the loop runs on to the
        // end.
        if (!kv.value().is_string()) ok = false;
        else f.headers.emplace_back(kv.key(), kv.value().as_string());
      }
    }
  }
  if (!ok) return errorAnswer(req, http::status::bad_request, "fault must be a JSON object with path, status, headers, body, pad_bytes, delay_ms and times");
  // Must precede the casts to unsigned, where -1 would turn into a huge count. A status from 0 to
  // 99 passes here and is refused by validateFault, which also checks the padding and the delay.
  if (status < 0 || status > 999 || times < 0 || times > 1000000)
    return errorAnswer(req, http::status::bad_request, "status or times is out of range");
  f.status = static_cast<unsigned>(status);
  f.padBytes = pad;
  f.delay = std::chrono::milliseconds(delay);
  f.times = static_cast<unsigned>(times);
  if (auto valid = validateFault(f); !valid)
    return errorAnswer(req, http::status::bad_request, valid.error().message);
  state.faults.set(f);
  return jsonAnswer(req, http::status::ok, json::object{{"path", f.path}, {"times", f.times}});
}

Response approve(State& state, const Request& req, std::string_view id) {
  auto body = bodyObject(req, true);
  std::string address;
  if (!body || !textMember(*body, "address", address))
    return errorAnswer(req, http::status::bad_request, "body must be empty or a JSON object with a text member address");
  std::optional<std::string> newAddress;
  // Keeps a missing address apart from an empty one: {} passes nullopt to the registry,
  // {"address":""} passes an empty string.
  if (body->contains("address")) newAddress = address;
  auto device = state.registry.approve(id, std::move(newAddress));
  if (!device)
    return errorAnswer(req, device.error().message == "unknown device" ? http::status::not_found
                                                                       : http::status::bad_request,
                       device.error().message);
  return jsonAnswer(req, http::status::ok, deviceJson(*device));
}

Response addPeer(State& state, const Request& req) {
  auto body = bodyObject(req, false);
  Peer p;
  if (!body || !textMember(*body, "id", p.id) || !textMember(*body, "name", p.name) ||
      !textMember(*body, "public_key", p.publicKey) || !textMember(*body, "address", p.address) ||
      !textMember(*body, "endpoint", p.endpoint))
    return errorAnswer(req, http::status::bad_request, "peer must be a JSON object with text members id, name, public_key, address and endpoint");
  // As in enroll, missing members are passed on as empty strings for the registry to judge. The
  // answer echoes the peer as it was read from the body.
  if (auto added = state.registry.addPeer(p); !added)
    return errorAnswer(req, http::status::bad_request, added.error().message);
  return jsonAnswer(req, http::status::ok, peerJson(p));
}

}  // namespace

Reply handleApi(State& state, const Request& req) {
  // Comes first so that requests answered by a fault, or with 404, are counted and recorded too.
  record(state.stats, req);
  std::string path(targetPath(req));
  // Looked up before routing, method and credential checks, so a fault also works on a path that
  // has no handler, and on the tunnel path it replaces the handshake. Each match spends one use;
  // the delay is handed to the caller, not waited for here.
  if (auto f = state.faults.take(path)) return Reply{faultAnswer(req, *f), f->delay};
  if (path == "/api/enroll") return Reply{enroll(state, req)};
  if (path == "/api/agent/peers") return Reply{peers(state, req)};
  if (path == kTunnelPath) return tunnel(state, req);
  return Reply{errorAnswer(req, http::status::not_found, "not found")};
}

// Each route tests path and method together, so a known path with the wrong method falls through
// to the final 404 instead of getting a 405.
Response handleAdmin(State& state, const Request& req) {
  std::string_view path = targetPath(req);
  const auto method = req.method();
  if (path == "/admin/tokens" && method == http::verb::post) {
    auto token = state.registry.mintToken();
    if (!token) return errorAnswer(req, http::status::internal_server_error, token.error().message);
    return jsonAnswer(req, http::status::ok, json::object{{"token", *token}});
  }
  if (path == "/admin/devices" && method == http::verb::get) {
    json::array list;
    for (const auto& d : state.registry.devices()) list.push_back(deviceJson(d));
    return jsonAnswer(req, http::status::ok, list);
  }
  constexpr std::string_view kDevices = "/admin/devices/", kApprove = "/approve";
  // The size test keeps the prefix and suffix from sharing a slash. "/admin/devices/approve"
  // matches both but has 22 characters, and the subtraction 22 - 15 - 8 below would wrap around.
  // "/admin/devices/d1/approve" has 25, leaving the two characters of "d1".
  if (method == http::verb::post && path.starts_with(kDevices) && path.ends_with(kApprove) &&
      path.size() > kDevices.size() + kApprove.size()) {
    std::string_view id = path.substr(kDevices.size(), path.size() - kDevices.size() - kApprove.size());
    // An ID containing a slash is not approved and ends in the 404 below.
    if (id.find('/') == std::string_view::npos) return approve(state, req, id);
  }
  if (path == "/admin/peers" && method == http::verb::post) return addPeer(state, req);
  if (path == "/admin/faults" && method == http::verb::post) return setFault(state, req);
  if (path == "/admin/faults" && method == http::verb::delete_) {
    // Clears the faults of every path at once; the request names none.
    state.faults.clear();
    return jsonAnswer(req, http::status::ok, json::object{{"cleared", true}});
  }
  if (path == "/admin/stats" && method == http::verb::get)
    return jsonAnswer(req, http::status::ok, statsJson(state.stats, state.gateway));
  if (path == "/admin/gateway" && method == http::verb::post) return commandGateway(state, req);
  return errorAnswer(req, http::status::not_found, "not found");
}

}  // namespace quorvane::devplane
