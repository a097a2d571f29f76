// Hop-by-hop and forwarding header removal, applied to the tunnel's copy of
// every forwarded request and, with the reason phrase filled in, to every
// answer before it is relayed.
// Thread-compatible: touches only the set it is given.
#pragma once

#include "internal/httpx/header_set.hpp"
#include "internal/httpx/message.hpp"

namespace quorvane::tunnel {

// Removes, in place, every header named by a "Connection" value (the values
// are split at commas, trimmed and canonicalised; the list is taken before
// anything is removed), then the fixed connection and forwarding headers:
// Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade, Forwarded,
// X-Forwarded-For, X-Real-Ip. A null set is left alone. Never fails.
void stripHop(httpx::HeaderSet* headers);

// The application's answer as the tunnel relays it: its hop-by-hop headers
// removed (stripHop) and an empty reason phrase replaced by the status's
// standard one. Never fails.
void prepareRelay(httpx::Response& answer);

}  // namespace quorvane::tunnel
