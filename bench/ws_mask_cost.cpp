// What the WebSocket frame encoder costs per 8 MiB answer body: the body
// framed in 256 KiB messages (masked while copied into the outgoing
// buffer, which is emptied after each message, as the session loop's
// sealing empties it), once with the body in the caches and once with it
// cold, as a large body is by the time it is sent (it was read whole from
// the application first). Cold: flushed from every cache level on x86-64,
// elsewhere pushed out by a pass over 64 MiB of other memory.
//
//   ws_mask_cost [passes]      (default 30)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal/wsconn/channel.hpp"
#include "internal/wsconn/frame_encoder.hpp"

namespace {

using quorvane::wsconn::Buffer;
using quorvane::wsconn::FrameEncoder;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBody = 8 << 20;
constexpr std::size_t kMessage = 256 << 10;

void makeCold(const char* body, std::vector<char>& other) {
#if defined(__x86_64__)
  (void)other;
  for (std::size_t o = 0; o < kBody; o += 64) _mm_clflush(body + o);
  _mm_mfence();
#else
  (void)body;
  static char round = 0;
  std::memset(other.data(), ++round, other.size());
#endif
}

// Milliseconds per pass over the body.
double measure(const char* body, bool cold, int passes, std::vector<char>& other) {
  FrameEncoder encoder;
  Buffer out;
  double ns = 0;
  for (int p = 0; p < passes; ++p) {
    if (cold) makeCold(body, other);
    const auto t0 = Clock::now();
    for (std::size_t o = 0; o < kBody; o += kMessage) {
      encoder.append(out, quorvane::wsconn::kOpBinary, std::string_view(body + o, kMessage));
      out.clear();
    }
    ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  return ns / passes / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = argc > 1 ? std::atoi(argv[1]) : 30;
  if (passes <= 0) passes = 30;
  auto body = std::make_unique<char[]>(kBody);
  for (std::size_t i = 0; i < kBody; ++i) body[i] = static_cast<char>(i * 131);
  std::vector<char> other;
#if !defined(__x86_64__)
  other.resize(64 << 20);
#endif
  // One untimed pass so that the buffers and the mask pool exist.
  measure(body.get(), false, 1, other);
  const double warm = measure(body.get(), false, passes, other);
  const double cold = measure(body.get(), true, passes, other);
  std::printf("WebSocket framing of an 8 MiB body in 256 KiB messages: %.3f ms in the caches, %.3f ms cold\n", warm,
              cold);
  return 0;
}
