// WireGuard key pairs: X25519, both keys in standard Base64 with "="
// padding (44 characters), the form WireGuard configurations use.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/base/secret.hpp"

namespace quorvane::wgconf {

struct KeyPair {
  Secret privateKey;      // Base64 of the 32 private bytes as drawn
  std::string publicKey;  // Base64 of the 32 public bytes
};

// A new key pair from 32 bytes of the system's secure random source, used
// exactly as drawn: the scalar is clamped inside the multiplication, so the
// stored private key is the drawn bytes themselves. Fails with "the
// system's secure random source failed" or "cannot derive the WireGuard
// public key".
Result<KeyPair> generateKeyPair();

// The pair whose private key is `raw` (32 bytes). Fails with "cannot derive
// the WireGuard public key" for any other length.
Result<KeyPair> keyPairOf(const Secret& raw);

}  // namespace quorvane::wgconf
