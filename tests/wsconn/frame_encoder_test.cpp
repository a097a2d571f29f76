#include "internal/wsconn/frame_encoder.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::wsconn {
namespace {

// One client frame taken apart: opcode, FIN, the mask bit, the payload
// unmasked; the frame's length in `used`.
struct Parsed {
  unsigned op = 0;
  bool fin = false, masked = false;
  std::string payload;
};

Parsed parse(const char* p, std::size_t& used) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  Parsed f;
  f.fin = u[0] & 0x80;
  f.op = u[0] & 0x0F;
  f.masked = u[1] & 0x80;
  std::uint64_t n = u[1] & 0x7F;
  std::size_t at = 2;
  if (n == 126) {
    n = (std::uint64_t{u[2]} << 8) | u[3];
    at = 4;
  } else if (n == 127) {
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | u[2 + i];
    at = 10;
  }
  const unsigned char* mask = u + at;
  at += 4;
  for (std::uint64_t i = 0; i < n; ++i) f.payload.push_back(static_cast<char>(u[at + i] ^ mask[i & 3]));
  used = at + static_cast<std::size_t>(n);
  return f;
}

// Every length class of the header (7-bit, 16-bit, 64-bit) and every tail
// length of the vector loop: the payload comes back byte for byte, masked
// with a fresh key each time.
TEST(FrameEncoder, FramesAreMaskedAndUnmaskBackToThePayload) {
  FrameEncoder enc;
  const std::size_t sizes[] = {0, 1, 3, 4, 31, 32, 33, 125, 126, 127, 129, 255, 65535, 65536, 262144 + 77};
  std::string keys;
  for (std::size_t n : sizes) {
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>((i * 131 + n) & 0xFF);
    Buffer out;
    enc.append(out, kOpBinary, payload);
    std::size_t used = 0;
    Parsed f = parse(out.data(), used);
    EXPECT_EQ(used, out.size()) << n;
    EXPECT_TRUE(f.fin);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.op, kOpBinary);
    EXPECT_EQ(f.payload, payload) << n;
    keys.append(out.data() + (n < 126 ? 2 : n < 65536 ? 4 : 10), 4);
  }
  // Fresh keys: no two of the frames above share one.
  for (std::size_t a = 0; a + 4 <= keys.size(); a += 4) {
    for (std::size_t b = a + 4; b + 4 <= keys.size(); b += 4) EXPECT_NE(keys.substr(a, 4), keys.substr(b, 4));
  }
}

}  // namespace
}  // namespace quorvane::wsconn
