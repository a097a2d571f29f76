// Proxy selection for the gateway connection, from the standard variables:
// https_proxy (or HTTPS_PROXY when the lower-case one is unset or empty)
// names an HTTP proxy ("http://[user[:password]@]host[:port]" or the same
// without a scheme; port 80 when absent), and no_proxy (else NO_PROXY)
// lists hosts reached directly, read as the control-plane calls read it
// (bypassesProxy). The gateway is then reached through an
// HTTP CONNECT tunnel; only the proxy's own credential (from the user
// information) goes into the CONNECT request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quorvane::wsconn {

struct ProxyRoute {
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 80;
  // "Basic <base64 of user:password>" when the proxy address carries user
  // information, else empty.
  std::string authorization;
};

// The proxy to use for a connection to `host`, read from the environment:
// no value when the host is to be dialled directly. Fails when the proxy
// variable holds an address that cannot be used (unparsable, another scheme
// than http, no host, a bad port).
Result<std::optional<ProxyRoute>> proxyFromEnvironment(std::string_view host);

}  // namespace quorvane::wsconn
