/*
 * Turns the process environment into a proxy route for one host, or into an empty optional for a
 * direct dial. Variables are read afresh on each call, and no state is kept between calls. The
 * address is parsed only once the bypass list has been consulted, so an unusable proxy address
 * cannot fail a bypassed host.
 */
#include "internal/wsconn/proxy.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/evp.h>

#include "internal/base/ascii.hpp"
#include "internal/base/host_port.hpp"
#include "internal/base/no_proxy.hpp"

namespace quorvane::wsconn {

namespace {

// The lower-case variable wins when set and non-empty, as curl does.
const char* environment(const char* lowerName, const char* upperName) {
  const char* v = std::getenv(lowerName);
  if (v && *v) return v;
  v = std::getenv(upperName);
  if (v && *v) return v;
  return nullptr;
}

std::string base64(std::string_view in) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 5 bytes need 8 + 1, and the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace

Result<std::optional<ProxyRoute>> proxyFromEnvironment(std::string_view host) {
  const char* raw = environment("https_proxy", "HTTPS_PROXY");
  if (!raw) return std::optional<ProxyRoute>{};
  if (const char* no = environment("no_proxy", "NO_PROXY"); no && bypassesProxy(no, host)) {
    return std::optional<ProxyRoute>{};
  }
  std::string text = raw;
  // parse_uri requires a scheme; without this "proxy:3128" would read as scheme "proxy".
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  // The message omits the address, which may contain a password.
  if (!parsed) return fail("the proxy address is not a valid URL");
  const auto& u = *parsed;
  if (!equalsNoCase(u.scheme(), "http")) return fail("only http:// proxies are supported");
  ProxyRoute route;
  route.host = u.host_address();
  if (route.host.empty()) return fail("the proxy address has no host");
  if (u.has_port()) {
    auto port = parsePort(u.port());
    if (!port) return fail("the proxy address has an invalid port");
    route.port = *port;
  }
  // user() and password() undo percent-escapes, so "p%40ss" is encoded as "p@ss"; an absent
  // password leaves "user:".
  if (u.has_userinfo()) route.authorization = "Basic " + base64(u.user() + ":" + u.password());
  return std::optional<ProxyRoute>(std::move(route));
}

}  // namespace quorvane::wsconn
