#include "internal/wgconf/config.hpp"

#include <gtest/gtest.h>

namespace quorvane::wgconf {
namespace {

TEST(WireGuardConfig, ExactText) {
  const std::string iface = "[Interface]\nPrivateKey = PRIV=\nAddress = 10.203.0.2/32\nListenPort = 51820\n";
  const Peer a{"PA=", "10.203.0.3", ""};  // key, address, endpoint
  const Peer b{"PB=", "10.203.0.4", "192.0.2.1:51820"};
  const std::string secA = "\n[Peer]\nPublicKey = PA=\nAllowedIPs = 10.203.0.3/32\nPersistentKeepalive = 25\n";
  const std::string secB =
      "\n[Peer]\nPublicKey = PB=\nAllowedIPs = 10.203.0.4/32\nPersistentKeepalive = 25\n"
      "Endpoint = 192.0.2.1:51820\n";
  const struct {
    const char* name;
    std::vector<Peer> peers;
    std::string want;
  } cases[] = {
      {"no peers: four lines", {}, iface},
      {"peer without endpoint", {a}, iface + secA},
      {"endpoint is the fifth line of its section", {b}, iface + secB},
      {"order kept, one blank line between sections", {b, a, b}, iface + secB + secA + secB},
  };
  for (const auto& c : cases) {
    auto text = wireGuardConfig(Secret("PRIV="), "10.203.0.2", c.peers);
    ASSERT_TRUE(text) << c.name << ": " << text.error().message;
    EXPECT_EQ(text->view(), c.want) << c.name;
  }
}

// A value is one line of the file. A line break or other control character
// in any written value would let whoever supplied it add lines of their own
// (such as a command hook run when the interface comes up), so such a
// configuration is refused as a whole.
TEST(WireGuardConfig, RefusesValuesThatWouldAddLines) {
  const Peer good{"PK=", "10.203.0.3", "192.0.2.1:51820"};
  const std::string inject = "\nPostUp = touch /tmp/x";
  const struct {
    const char* name;
    std::string privateKey;
    std::string address;
    Peer p;
  } cases[] = {
      {"private key", "PRIV=" + inject, "10.203.0.2", good},
      {"own address", "PRIV=", "10.203.0.2" + inject, good},
      {"peer public key", "PRIV=", "10.203.0.2", Peer{"PK=" + inject, "10.203.0.3", ""}},
      {"peer address", "PRIV=", "10.203.0.2", Peer{"PK=", "10.203.0.3\r\n", ""}},
      {"peer endpoint", "PRIV=", "10.203.0.2", Peer{"PK=", "10.203.0.3", "192.0.2.1:1" + inject}},
      {"carriage return alone", "PRIV=", "10.203.0.2", Peer{"PK=\r", "10.203.0.3", ""}},
      {"nul byte", "PRIV=", std::string("10.203.0.2\0x", 12), good},
      {"delete character", "PRIV=", "10.203.0.2", Peer{"PK=", "10.203.0.3", "192.0.2.1:1\x7f"}},
  };
  for (const auto& c : cases) {
    auto text = wireGuardConfig(Secret(c.privateKey), c.address, {good, c.p});
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().message,
              "a key, address or endpoint holds a line break or control character and cannot be "
              "written into a WireGuard configuration")
        << c.name;
  }
}

}  // namespace
}  // namespace quorvane::wgconf
