/*
 * Converts peers one for one; the braced values fill wgconf::Peer by position, so their order
 * matters.
 */
#include "cmd/quorvane/wireguard_peers.hpp"

namespace quorvane {

std::vector<wgconf::Peer> wireGuardPeers(const std::vector<controlplane::Peer>& peers) {
  std::vector<wgconf::Peer> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back({p.publicKey, p.address, p.endpoint});
  return out;
}

}  // namespace quorvane
