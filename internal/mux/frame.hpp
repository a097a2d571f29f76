// The 12-byte frame header of the multiplexing protocol and its constants.
//
// Layout (all fields unsigned, big-endian): version (1 byte, always 0),
// type (1), flags (2), stream id (4), length (4). What `length` means
// depends on the type: payload size for data, window increment for window
// updates, the opaque identifier for pings, the reason code for go-away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtocolVersion = 0;

enum class FrameType : std::uint8_t {
  data = 0,
  windowUpdate = 1,
  ping = 2,
  goAway = 3,
};
inline constexpr std::uint8_t kMaxFrameType = 3;

// Flag bits; several may be combined.
inline constexpr std::uint16_t kFlagSyn = 0x0001;
inline constexpr std::uint16_t kFlagAck = 0x0002;
inline constexpr std::uint16_t kFlagFin = 0x0004;
inline constexpr std::uint16_t kFlagRst = 0x0008;

// Go-away reason codes.
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

struct FrameHeader {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t type = 0;  // a FrameType value, or anything the peer sent
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

using HeaderBytes = std::array<std::byte, kHeaderSize>;

inline HeaderBytes encodeHeader(const FrameHeader& h) {
  HeaderBytes b{};
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    b[at] = std::byte(v >> 8);
    b[at + 1] = std::byte(v & 0xff);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v >> 16));
    put16(at + 2, static_cast<std::uint16_t>(v & 0xffff));
  };
  b[0] = std::byte(h.version);
  b[1] = std::byte(h.type);
  put16(2, h.flags);
  put32(4, h.streamId);
  put32(8, h.length);
  return b;
}

inline HeaderBytes encodeHeader(FrameType type, std::uint16_t flags, std::uint32_t streamId,
                                std::uint32_t length) {
  return encodeHeader(FrameHeader{kProtocolVersion, static_cast<std::uint8_t>(type), flags,
                                  streamId, length});
}

// REQUIRES: b.size() >= kHeaderSize. Decodes every field as sent, without
// judging it; the session checks version and type.
inline FrameHeader decodeHeader(std::span<const std::byte> b) {
  auto get16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>((std::to_integer<unsigned>(b[at]) << 8) |
                                      std::to_integer<unsigned>(b[at + 1]));
  };
  auto get32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(get16(at)) << 16) | get16(at + 2);
  };
  return FrameHeader{std::to_integer<std::uint8_t>(b[0]), std::to_integer<std::uint8_t>(b[1]),
                     get16(2), get32(4), get32(8)};
}

}  // namespace quorvane::mux
