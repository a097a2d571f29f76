// Redeeming a one-time enrollment token at the control plane
// (POST /api/enroll through `call`), read from standard input, and
// forming the identity to store.
//
// Thread-safety: a free function without shared state.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/base/secret.hpp"
#include "internal/controlplane/identity.hpp"

namespace quorvane::controlplane {

// The token as `enroll` reads it: standard input until its end or 512
// bytes (a line break does not end it), white space trimmed. Errors: the
// read's "read /dev/stdin: reason", or "expected a one-time enrollment
// token" when what remains is not 43 bytes long.
Result<Secret> readEnrollmentToken();

struct EnrollRequest {
  std::string server;     // the control-plane origin
  std::string name;       // the device name
  std::string endpoint;   // optional reachable WireGuard IP:port
  std::string publicKey;  // the device's WireGuard public key, standard Base64
};

// Sends `request` with `token` as the bearer. On success returns the
// identity (holding `privateKey`) that `writeIdentity` stores. Errors:
// those of `call`, and "the control plane's enrollment answer holds
// control characters; nothing was stored" when the server origin or any
// text of the answer holds one (they are shown on terminals and sent in
// headers by every later command).
Result<Identity> enrollDevice(const EnrollRequest& request, const Secret& token, Secret privateKey);

}  // namespace quorvane::controlplane
