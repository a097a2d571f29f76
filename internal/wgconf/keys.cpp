/*
 * Turns 32 private bytes into a Base64 key pair, with OpenSSL deriving the public half. Generation
 * only draws the bytes and passes them to the same derivation, so drawn and supplied keys are
 * encoded alike.
 */
#include "internal/wgconf/keys.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace quorvane::wgconf {
namespace {

constexpr std::size_t kKeySize = 32;

// Rounds up to whole groups of three bytes: 32 bytes give 4 * (34 / 3) = 44 characters.
std::size_t base64Size(std::size_t size) { return 4 * ((size + 2) / 3); }

// EVP_EncodeBlock writes the Base64 text and a NUL.
std::size_t encodeBase64(char* out, const unsigned char* data, std::size_t size) {
  return static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), data, static_cast<int>(size)));
}

}  // namespace

Result<KeyPair> keyPairOf(const Secret& raw) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.view().data());
  // A wrong length leaves this null without calling OpenSSL, and the check below reports it like a
  // failed derivation.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      raw.size() == kKeySize ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes, raw.size()) : nullptr,
      EVP_PKEY_free);
  std::array<unsigned char, kKeySize> pub{};
  std::size_t pubLen = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubLen) != 1 || pubLen != pub.size())
    return fail("cannot derive the WireGuard public key");

  KeyPair pair;
  // The extra byte is room for the NUL: 45 bytes are prepared, then the returned length of 44 cuts
  // it off.
  pair.privateKey.resize(base64Size(kKeySize) + 1);
  pair.privateKey.resize(encodeBase64(pair.privateKey.data(), bytes, raw.size()));
  pair.publicKey.resize(base64Size(kKeySize) + 1);
  pair.publicKey.resize(encodeBase64(pair.publicKey.data(), pub.data(), pub.size()));
  return pair;
}

Result<KeyPair> generateKeyPair() {
  Secret raw;
  raw.resize(kKeySize);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    return fail("the system's secure random source failed");
  return keyPairOf(raw);
}

}  // namespace quorvane::wgconf
