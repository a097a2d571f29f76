/*
 * Checks each value for control bytes before writing anything, then builds the whole text in one
 * Secret, so a refused value yields an error and no partial configuration.
 */
#include "internal/wgconf/config.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace quorvane::wgconf {
namespace {

bool fitsOnOneLine(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20;
    // the cast keeps it at 195, which passes.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace

Result<Secret> wireGuardConfig(const Secret& privateKey, const std::string& address, const std::vector<Peer>& peers) {
  bool oneLine = fitsOnOneLine(privateKey.view()) && fitsOnOneLine(address);
  for (const auto& p : peers)
    oneLine = oneLine && fitsOnOneLine(p.publicKey) && fitsOnOneLine(p.address) && fitsOnOneLine(p.endpoint);
  if (!oneLine)
    return fail(
        "a key, address or endpoint holds a line break or control character and cannot be written into a "
        "WireGuard configuration");

  Secret text;
  auto add = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) text.append(part);
  };
  add({"[Interface]\nPrivateKey = ", privateKey.view(), "\nAddress = ", address, "/32\nListenPort = 51820\n"});
  for (const auto& p : peers) {
    add({"\n[Peer]\nPublicKey = ", p.publicKey, "\nAllowedIPs = ", p.address, "/32\nPersistentKeepalive = 25\n"});
    if (!p.endpoint.empty()) add({"Endpoint = ", p.endpoint, "\n"});
  }
  return text;
}

}  // namespace quorvane::wgconf
