#include "cmd/quorvane/wireguard_peers.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// The control plane's peers become configuration sections in their order,
// with key, address and endpoint carried over. IDs and names are not
// written, so a line break in them cannot add lines to the file.
TEST(WireGuardPeers, KeepsOrderAndLeavesIdsAndNamesBehind) {
  const std::vector<controlplane::Peer> listed = {
      {"d\nPostUp = y", "x\nPostUp = y", "PA=", "10.203.0.3", ""},
      {"p2", "phone", "PB=", "10.203.0.4", "192.0.2.1:51820"},
  };
  auto text = wgconf::wireGuardConfig(Secret("PRIV="), "10.203.0.2", wireGuardPeers(listed));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->view(),
            "[Interface]\nPrivateKey = PRIV=\nAddress = 10.203.0.2/32\nListenPort = 51820\n"
            "\n[Peer]\nPublicKey = PA=\nAllowedIPs = 10.203.0.3/32\nPersistentKeepalive = 25\n"
            "\n[Peer]\nPublicKey = PB=\nAllowedIPs = 10.203.0.4/32\nPersistentKeepalive = 25\n"
            "Endpoint = 192.0.2.1:51820\n");
}

}  // namespace
}  // namespace quorvane
