/*
 * Pins which server origins are accepted, that call() applies the same check before it uses the
 * transport, and how a peer list answer is decoded. A refused origin and an unreachable one give
 * different messages, and the call test relies on that to tell where a call stopped.
 */
#include <gtest/gtest.h>

#include "internal/controlplane/answers.hpp"
#include "internal/controlplane/call.hpp"

namespace quorvane::controlplane {
namespace {

TEST(Origin, Check) {
  // An origin is scheme, host and optional port, nothing more. A bare "/", "?", "#" or "@" is
  // refused even with nothing after or before it, so checking only for non-empty parts would let
  // some rows through. The scheme may be in capitals.
  const struct {
    const char* origin;
    bool ok;
  } cases[] = {
      {"https://control.example.net", true},
      {"https://127.0.0.1:8443", true},
      {"HTTPS://Example.NET", true},
      {"https://[::1]:443", true},
      {"https://control.example.net/", false},
      {"https://control.example.net/api", false},
      {"https://control.example.net?x=1", false},
      {"https://control.example.net?", false},
      {"https://control.example.net#frag", false},
      {"https://control.example.net#", false},
      {"https://user:pw@control.example.net", false},
      {"https://@control.example.net", false},
      {"https://", false},
      {"https://:443", false},
      {"https:control.example.net", false},
      {"http://control.example.net", false},
      {"wss://control.example.net", false},
      {"control.example.net", false},
      {"", false},
      {"https://exa mple.net", false},
      {"https://host:port", false},
  };
  for (const auto& c : cases) {
    auto r = checkOrigin(c.origin);
    EXPECT_EQ(r.has_value(), c.ok) << c.origin;
    if (!r) {
      EXPECT_EQ(r.error().message, "server must be an HTTPS origin");
    }
  }
}

// A refused origin fails before any traffic: the transport is never asked,
// so even an unreachable-looking origin reports the origin message at once.
TEST(Origin, CallRefusesBeforeSending) {
  Transport transport;
  // Each origin has one fault: a trailing slash, the wrong scheme, or a user part.
  const char* origins[] = {"https://127.0.0.1:1/", "http://127.0.0.1:1", "https://u@127.0.0.1:1"};
  for (const char* o : origins) {
    MeshSnapshot snap;
    auto r = call(transport, o, "/api/agent/peers", Secret("cred"), nullptr, snap);
    ASSERT_FALSE(r) << o;
    EXPECT_EQ(r.error().message, "server must be an HTTPS origin") << o;
  }
  // The same origin without the fault reaches the transport, which finds
  // nothing listening on port 1.
  MeshSnapshot snap;
  auto r = call(transport, "https://127.0.0.1:1", "/api/agent/peers", Secret("cred"), nullptr, snap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kCannotReach);
}

TEST(Answers, PeerListDecodes) {
  MeshSnapshot snap;
  // Decoding stops after the first JSON value, so the trailing text is no error here, unlike in an
  // identity file. Member names match in any letter case, and the unknown "extra" is skipped.
  ASSERT_TRUE(jsonx::decodeFirst(
      R"({"Address":"10.203.0.2","peers":[{"id":"d1","name":"a","public_key":"K=","address":"10.203.0.3","endpoint":"1.2.3.4:51820"},{"PUBLIC_KEY":"L=","Address":"10.203.0.4"}],"extra":1} trailing)",
      snap));
  EXPECT_EQ(snap.address, "10.203.0.2");
  ASSERT_EQ(snap.peers.size(), 2u);
  EXPECT_EQ(snap.peers[0].id, "d1");
  EXPECT_EQ(snap.peers[0].name, "a");
  EXPECT_EQ(snap.peers[0].publicKey, "K=");
  EXPECT_EQ(snap.peers[0].endpoint, "1.2.3.4:51820");
  // The second peer has no id or endpoint in the answer; absent members stay empty and don't fail
  // the decoding.
  EXPECT_EQ(snap.peers[1].id, "");
  EXPECT_EQ(snap.peers[1].publicKey, "L=");
  EXPECT_EQ(snap.peers[1].address, "10.203.0.4");
  EXPECT_EQ(snap.peers[1].endpoint, "");
}

}  // namespace
}  // namespace quorvane::controlplane
