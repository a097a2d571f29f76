#include "internal/wsconn/frame_encoder.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

namespace quorvane::wsconn {

namespace {

// dst = src XOR the 4-byte mask, repeated. 32-byte vectors: on x86-64 one
// AVX2 operation each where the processor has it (chosen once, when the
// program loads), two SSE2 operations elsewhere; two NEON operations on
// arm64. Every vector starts at a multiple of 32, so the mask's phase is
// the same in each.
// (Not under ThreadSanitizer: the choice is made by a resolver that runs
// before the sanitizer's runtime is ready.)
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void maskCopy(char* dst, const char* src, std::size_t n, const unsigned char mask[4]) {
  using V = std::uint8_t __attribute__((vector_size(32)));
  V m;
  for (int k = 0; k < 32; ++k) m[k] = mask[k & 3];
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    V a, b, c, d;
    std::memcpy(&a, src + i, 32);
    std::memcpy(&b, src + i + 32, 32);
    std::memcpy(&c, src + i + 64, 32);
    std::memcpy(&d, src + i + 96, 32);
    a ^= m;
    b ^= m;
    c ^= m;
    d ^= m;
    std::memcpy(dst + i, &a, 32);
    std::memcpy(dst + i + 32, &b, 32);
    std::memcpy(dst + i + 64, &c, 32);
    std::memcpy(dst + i + 96, &d, 32);
  }
  for (; i + 32 <= n; i += 32) {
    V a;
    std::memcpy(&a, src + i, 32);
    a ^= m;
    std::memcpy(dst + i, &a, 32);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ static_cast<char>(mask[i & 3]));
}

}  // namespace

void FrameEncoder::nextMask(unsigned char out[4]) {
  if (poolUsed_ + 4 > pool_.size()) {
    if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) std::abort();
    poolUsed_ = 0;
  }
  std::memcpy(out, pool_.data() + poolUsed_, 4);
  poolUsed_ += 4;
}

void FrameEncoder::append(Buffer& out, unsigned op, std::string_view payload) {
  const std::size_t n = payload.size();
  char* h = out.prepare(14 + n);
  std::size_t len = 0;
  h[len++] = static_cast<char>(0x80 | op);
  if (n < 126) {
    h[len++] = static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    h[len++] = static_cast<char>(0x80 | 126);
    h[len++] = static_cast<char>(n >> 8);
    h[len++] = static_cast<char>(n);
  } else {
    h[len++] = static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) h[len++] = static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i));
  }
  unsigned char mask[4];
  nextMask(mask);
  std::memcpy(h + len, mask, 4);
  len += 4;
  maskCopy(h + len, payload.data(), n, mask);
  out.commit(len + n);
}

}  // namespace quorvane::wsconn
