#include "internal/wsconn/proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/evp.h>

#include "internal/base/host_port.hpp"

namespace quorvane::wsconn {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lower-case variable wins when set and non-empty, as curl does.
const char* environment(const char* lowerName, const char* upperName) {
  const char* v = std::getenv(lowerName);
  if (v && *v) return v;
  v = std::getenv(upperName);
  if (v && *v) return v;
  return nullptr;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

bool isIpAddress(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

bool noProxyMatches(std::string_view list, std::string_view host) {
  host = unbracket(host);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  const bool ip = isIpAddress(host);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry == "*") return true;
    entry = unbracket(entry);
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (equalsNoCase(entry, host)) return true;
    if (!ip && host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalsNoCase(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<ProxyRoute>> proxyFromEnvironment(std::string_view host) {
  const char* raw = environment("https_proxy", "HTTPS_PROXY");
  if (!raw) return std::optional<ProxyRoute>{};
  if (const char* no = environment("no_proxy", "NO_PROXY"); no && noProxyMatches(no, host)) {
    return std::optional<ProxyRoute>{};
  }
  std::string text = raw;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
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
  if (u.has_userinfo()) route.authorization = "Basic " + base64(u.user() + ":" + u.password());
  return std::optional<ProxyRoute>(std::move(route));
}

}  // namespace quorvane::wsconn
