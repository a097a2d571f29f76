// The -local option of `tunnel`: the one loopback origin every tunnelled
// request is forwarded to. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quorvane::tunnel {

struct LocalTarget {
  std::string scheme;       // "http" or "https"
  std::string host;         // normalised: "127.0.0.1:3000", "[::1]:80"
  std::string dialAddress;  // the same text; the only address ever connected to
  std::string serverName;   // the address without brackets and port: the name TLS verifies
};

// Validates the option text and normalises it: "localhost" becomes
// "127.0.0.1", the port text is kept as typed (or "80"/"443" by scheme), the
// address must be a literal loopback IP (127.0.0.0/8, ::ffff:127.x.y.z, ::1;
// no zone). Host names are never resolved.
// On success returns the target; on failure returns an error with one of
// the three messages "local target must be an HTTP(S) loopback origin
// without credentials, path, query, or fragment", "local target must use
// localhost or a literal loopback IP", "invalid local port".
Result<LocalTarget> localTarget(std::string_view text);

}  // namespace quorvane::tunnel
