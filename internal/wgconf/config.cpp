#include "internal/wgconf/config.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace quorvane::wgconf {
namespace {

bool fitsOnOneLine(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace

Result<Secret> wireGuardConfig(const Secret& privateKey, const controlplane::meshSnapshot& mesh) {
  bool oneLine = fitsOnOneLine(privateKey.view()) && fitsOnOneLine(mesh.Address);
  for (const auto& p : mesh.Peers)
    oneLine = oneLine && fitsOnOneLine(p.PublicKey) && fitsOnOneLine(p.Address) && fitsOnOneLine(p.Endpoint);
  if (!oneLine)
    return fail(
        "a key, address or endpoint holds a line break or control character and cannot be written into a "
        "WireGuard configuration");

  Secret text;
  auto add = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) text.append(part);
  };
  add({"[Interface]\nPrivateKey = ", privateKey.view(), "\nAddress = ", mesh.Address, "/32\nListenPort = 51820\n"});
  for (const auto& p : mesh.Peers) {
    add({"\n[Peer]\nPublicKey = ", p.PublicKey, "\nAllowedIPs = ", p.Address, "/32\nPersistentKeepalive = 25\n"});
    if (!p.Endpoint.empty()) add({"Endpoint = ", p.Endpoint, "\n"});
  }
  return text;
}

}  // namespace quorvane::wgconf
