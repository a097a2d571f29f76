#include "internal/wgconf/keys.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::wgconf {
namespace {

// The bytes a standard Base64 text stands for ("" when it is not 44
// characters of padded Base64 of 32 bytes).
std::string decode32(std::string_view b64) {
  if (b64.size() != 44 || !b64.ends_with("=") || b64.ends_with("==")) return "";
  std::string out(33, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n != 33) return "";  // 32 bytes and the padding's zero byte
  out.resize(32);
  return out;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The X25519 pairs of RFC 7748, section 6.1: the private keys are not
// clamped as written, which the derivation must do itself.
TEST(Keys, PairOfKnownPrivateKeys) {
  const struct {
    const char* privateHex;
    const char* publicHex;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    const std::string raw = fromHex(c.privateHex);
    auto pair = keyPairOf(Secret(raw));
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(decode32(pair->privateKey.view()), raw) << "stored as given, unclamped";
    EXPECT_EQ(decode32(pair->publicKey), fromHex(c.publicHex));
  }
  for (std::size_t size : {0, 31, 33}) {
    auto bad = keyPairOf(Secret(std::string(size, 'k')));
    ASSERT_FALSE(bad) << size;
    EXPECT_EQ(bad.error().message, "cannot derive the WireGuard public key");
  }
}

TEST(Keys, GeneratedPairsAreFreshAndConsistent) {
  auto a = generateKeyPair();
  auto b = generateKeyPair();
  ASSERT_TRUE(a && b);
  const std::string rawA = decode32(a->privateKey.view());
  ASSERT_EQ(rawA.size(), 32u) << a->privateKey.size();
  EXPECT_NE(rawA, decode32(b->privateKey.view()));
  auto again = keyPairOf(Secret(rawA));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKey, a->publicKey);
  EXPECT_EQ(decode32(a->publicKey).size(), 32u);
}

}  // namespace
}  // namespace quorvane::wgconf
