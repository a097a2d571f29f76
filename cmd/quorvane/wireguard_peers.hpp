// The peers of an exported WireGuard configuration, taken from the control
// plane's peer list: each peer's public key, address and endpoint, in the
// list's order. Device IDs and names are not part of a WireGuard
// configuration and are left behind.
// Thread-safety: a pure function.
#pragma once

#include <vector>

#include "internal/controlplane/answers.hpp"
#include "internal/wgconf/config.hpp"

namespace quorvane {

std::vector<wgconf::Peer> wireGuardPeers(const std::vector<controlplane::Peer>& peers);

}  // namespace quorvane
