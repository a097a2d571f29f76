#include "internal/tunnel/local_target.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "internal/base/host_port.hpp"

namespace quorvane::tunnel {

namespace {

constexpr const char* kOriginMessage =
    "local target must be an HTTP(S) loopback origin without credentials, path, query, or "
    "fragment";
constexpr const char* kLoopbackMessage = "local target must use localhost or a literal loopback IP";
constexpr const char* kPortMessage = "invalid local port";

bool isLoopback(const std::string& address) {
  if (address.find('%') != std::string::npos) return false;  // zones are refused
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return v6.is_loopback();
}

}  // namespace

Result<LocalTarget> localTarget(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) {
    // An IPv6 address with a zone ("[fe80::1%25eth0]") is a well-formed
    // origin whose address is simply not allowed here.
    auto open = text.find("://[");
    auto close = text.find(']');
    if (open != std::string_view::npos && close != std::string_view::npos &&
        text.substr(open, close - open).find('%') != std::string_view::npos) {
      return fail(kLoopbackMessage);
    }
    return fail(kOriginMessage);
  }
  if (u->has_userinfo() || !u->encoded_query().empty() || !u->encoded_fragment().empty()) {
    return fail(kOriginMessage);
  }
  std::string scheme(u->scheme());
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return fail(kOriginMessage);
  auto path = u->encoded_path();
  if (!path.empty() && path != "/") return fail(kOriginMessage);

  // No authority at all ("http:") is an empty address, like "http://":
  // neither names the loopback.
  std::string address(unbracket(u->encoded_host()));
  if (address == "localhost") address = "127.0.0.1";
  if (!isLoopback(address)) return fail(kLoopbackMessage);

  // The port text stays as typed (leading zeros included) in the host.
  std::string port(u->port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (!parsePort(port)) return fail(kPortMessage);

  LocalTarget t;
  t.scheme = scheme;
  t.serverName = address;
  t.host = joinHostPort(address, port);
  t.dialAddress = t.host;
  return t;
}

}  // namespace quorvane::tunnel
