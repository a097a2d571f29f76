// The frames this client sends: one frame per message (FIN set), masked
// with a fresh key from the CSPRNG, the masking fused with the copy into
// the outgoing buffer.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "internal/wsconn/channel.hpp"

namespace quorvane::wsconn {

inline constexpr unsigned kOpText = 0x1;
inline constexpr unsigned kOpBinary = 0x2;
inline constexpr unsigned kOpClose = 0x8;
inline constexpr unsigned kOpPing = 0x9;
inline constexpr unsigned kOpPong = 0xA;

class FrameEncoder {
 public:
  // Appends to `out` one frame of opcode `op` carrying `payload`.
  void append(Buffer& out, unsigned op, std::string_view payload);

 private:
  void nextMask(unsigned char out[4]);

  // Masks, drawn from the CSPRNG in batches.
  std::array<unsigned char, 4096> pool_;
  std::size_t poolUsed_ = pool_.size();
};

}  // namespace quorvane::wsconn
