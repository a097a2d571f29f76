// Hop-by-hop and forwarding header removal, applied to the tunnel's copy of
// every forwarded request and to every answer before it is relayed.
// Thread-compatible: touches only the set it is given.
#pragma once

#include "internal/httpx/header_set.hpp"

namespace quorvane::tunnel {

// Removes, in place, every header named by a "Connection" value (the values
// are split at commas, trimmed and canonicalised; the list is taken before
// anything is removed), then the fixed connection and forwarding headers:
// Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade, Forwarded,
// X-Forwarded-For, X-Real-Ip. A null set is left alone. Never fails.
void stripHop(httpx::HeaderSet* headers);

}  // namespace quorvane::tunnel
