/*
 * Produces secret tokens and checks what clients send back. The functions hold no shared state;
 * randomToken() is the only one that can fail, when the random source does. The others answer
 * false or an empty view for malformed input.
 */
#include "devplane/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quorvane::devplane {

Result<std::string> randomToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("the secure random source failed.");
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating zero, hence 45; n
  // counts only the 44.
  unsigned char encoded[45];
  int n = EVP_EncodeBlock(encoded, raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  std::string out(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  OPENSSL_cleanse(encoded, sizeof encoded);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isBase64Key32(std::string_view text) {
  // 32 bytes encode as 43 symbols and one '='; the last symbol carries only
  // four meaningful bits, so a canonical encoding has its low two bits zero.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() != 44 || text[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i)
    if (kAlphabet.find(text[i]) == std::string_view::npos) return false;
  // A last symbol "E" (index 4) passes, "F" (index 5) has a low bit set and fails.
  return (kAlphabet.find(text[42]) & 3) == 0;
}

std::string_view bearerOf(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (authorization.substr(0, kPrefix.size()) != kPrefix) return {};
  return authorization.substr(kPrefix.size());
}

}  // namespace quorvane::devplane
