// The enrolled device as the commands load it: the identity file, and for
// `status`, `config` and `files-serve` the control plane's current peer
// list fetched with it (GET /api/agent/peers through `call`); for
// `files-serve`'s peer check, whether that list names one device at one
// address.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/controlplane/answers.hpp"
#include "internal/controlplane/identity.hpp"

namespace quorvane::controlplane {

// How a command words the two ways loading its identity can fail
// (IdentityError in identity.hpp). An empty text passes the file system's
// or the decoder's own error on unchanged.
struct IdentityWording {
  std::string_view unreadable;  // the file could not be read
  std::string_view invalid;     // its text is no valid identity
};

// readIdentity(statePath), its failure worded as asked.
Result<Identity> loadIdentity(const std::string& statePath, IdentityWording wording);

struct ApprovedDevice {
  Identity id;
  MeshSnapshot mesh;  // the peer list, as the control plane sent it
};

// loadIdentity, then the peer list from the identity's `server` with its
// `credential`. The errors of `call` come back unchanged.
Result<ApprovedDevice> loadApprovedDevice(const std::string& statePath, IdentityWording wording);

// One peer-list call to `origin` with `credential`: true when the list
// names the device `deviceId` at exactly the address `host`. A failed call
// is false. Blocks for the call (at most its time limit).
bool listsPeerAt(const std::string& origin, const Secret& credential, std::string_view deviceId,
                 std::string_view host);

}  // namespace quorvane::controlplane
