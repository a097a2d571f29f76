#include "internal/controlplane/wireguard_config.hpp"

#include <algorithm>
#include <string_view>

namespace quorvane::controlplane {
namespace {

bool fitsOnOneLine(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace

Result<std::string> wireGuardConfig(const std::string& privateKey, const meshSnapshot& mesh) {
  bool oneLine = fitsOnOneLine(privateKey) && fitsOnOneLine(mesh.Address);
  for (const auto& p : mesh.Peers)
    oneLine = oneLine && fitsOnOneLine(p.PublicKey) && fitsOnOneLine(p.Address) && fitsOnOneLine(p.Endpoint);
  if (!oneLine)
    return fail(
        "a key, address or endpoint holds a line break or control character and cannot be written into a "
        "WireGuard configuration");

  std::string text = "[Interface]\nPrivateKey = " + privateKey + "\nAddress = " + mesh.Address +
                     "/32\nListenPort = 51820\n";
  for (const auto& p : mesh.Peers) {
    text += "\n[Peer]\nPublicKey = " + p.PublicKey + "\nAllowedIPs = " + p.Address +
            "/32\nPersistentKeepalive = 25\n";
    if (!p.Endpoint.empty()) text += "Endpoint = " + p.Endpoint + "\n";
  }
  return text;
}

}  // namespace quorvane::controlplane
