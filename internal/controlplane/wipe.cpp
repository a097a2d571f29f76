/*
 * Overwrites memory through OPENSSL_cleanse, which the optimiser cannot drop as a dead store.
 */
#include "internal/controlplane/wipe.hpp"

#include <openssl/crypto.h>

namespace quorvane::controlplane {

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

void wipe(std::string& secret) {
  // Must come before clear(), which sets the size to zero.
  wipe(secret.data(), secret.size());
  secret.clear();
}

}  // namespace quorvane::controlplane
