// The text of an exported WireGuard configuration, built whole in memory:
// the interface section with the private key and the control plane's
// current address for this device (listen port 51820), then one section per
// peer in the order given (its own address as a /32, keep-alive 25 s, and an
// Endpoint line only when it has one), sections separated by one empty line;
// every line ends with "\n". Values go in as received, unchecked, except
// that none may break its line: a value holding a control character (line
// feed, carriage return, NUL, DEL, ...) could add lines of its sender's
// choosing, such as a command hook that the interface tools run as root.
#pragma once

#include "internal/base/error.hpp"
#include "internal/base/secret.hpp"
#include "internal/controlplane/answers.hpp"

namespace quorvane::wgconf {

// On success returns the configuration text, a Secret as it holds the
// private key. Fails with "a key, address or endpoint holds a line break
// or control character and cannot be written into a WireGuard
// configuration" when a written value (the private key, mesh.address, a
// peer's PublicKey, Address or Endpoint) holds a byte below 0x20 or 0x7f.
// Peer IDs and names are not written and not checked.
// Thread-safety: a pure function.
Result<Secret> wireGuardConfig(const Secret& privateKey, const controlplane::MeshSnapshot& mesh);

}  // namespace quorvane::wgconf
