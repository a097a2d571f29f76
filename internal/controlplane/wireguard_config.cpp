/*
 * Concatenates the configuration in one pass, the interface section first and the peers after it.
 */
#include "internal/controlplane/wireguard_config.hpp"

namespace quorvane::controlplane {

std::string wireGuardConfig(const std::string& privateKey, const meshSnapshot& mesh) {
  std::string text = "[Interface]\nPrivateKey = " + privateKey + "\nAddress = " + mesh.Address +
                     "/32\nListenPort = 51820\n";
  for (const auto& p : mesh.Peers) {
    // The separating empty line leads each peer block, so none trails the last one.
    text += "\n[Peer]\nPublicKey = " + p.PublicKey + "\nAllowedIPs = " + p.Address +
            "/32\nPersistentKeepalive = 25\n";
    if (!p.Endpoint.empty()) text += "Endpoint = " + p.Endpoint + "\n";
  }
  return text;
}

}  // namespace quorvane::controlplane
