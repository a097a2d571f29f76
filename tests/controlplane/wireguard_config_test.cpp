/*
 * Compares the generated WireGuard configuration, byte for byte, with an interface block followed
 * by one section per peer.
 */
#include "internal/controlplane/wireguard_config.hpp"

#include <gtest/gtest.h>

namespace quorvane::controlplane {
namespace {

TEST(WireGuardConfig, ExactText) {
  const std::string iface = "[Interface]\nPrivateKey = PRIV=\nAddress = 10.203.0.2/32\nListenPort = 51820\n";
  const peer a{"a", "PA=", "10.203.0.3", ""};
  const peer b{"b", "PB=", "10.203.0.4", "192.0.2.1:51820"};
  // Each section starts with its own blank line, so joining the pieces needs no separator and the
  // text never ends in an empty line.
  const std::string secA = "\n[Peer]\nPublicKey = PA=\nAllowedIPs = 10.203.0.3/32\nPersistentKeepalive = 25\n";
  const std::string secB =
      "\n[Peer]\nPublicKey = PB=\nAllowedIPs = 10.203.0.4/32\nPersistentKeepalive = 25\n"
      "Endpoint = 192.0.2.1:51820\n";
  // The last row lists b twice and expects two sections: peers are neither sorted nor merged.
  const struct {
    const char* name;
    std::vector<peer> peers;
    std::string want;
  } cases[] = {
      {"no peers: four lines", {}, iface},
      {"peer without endpoint", {a}, iface + secA},
      {"endpoint is the fifth line of its section", {b}, iface + secB},
      {"order kept, one blank line between sections", {b, a, b}, iface + secB + secA + secB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wireGuardConfig("PRIV=", meshSnapshot{"10.203.0.2", c.peers}), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::controlplane
