// The shape of a control-plane origin: "https://host[:port]" and nothing
// more. Both the control-plane client and the tunnel session check it, each
// with its own message. Stateless.
#pragma once

#include <string_view>

namespace quorvane::httpx {

// True when text parses as a URL with scheme https (any letter case), a
// non-empty host (optionally with a port), and no user information, path
// (not even "/"), query or fragment (not even an empty "?" or "#").
bool isHttpsOrigin(std::string_view text);

}  // namespace quorvane::httpx
