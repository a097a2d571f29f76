// Decoding one UTF-8 sequence: the single decoder behind every place that
// walks text by code points (quoted values in messages, JSON string
// escaping, trimming white space from the enrollment token).
//
// Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::utf8 {

// Decodes the sequence at the start of s. On success returns its length
// (1 to 4) and sets cp to its code point. Returns 0, leaving cp unspecified,
// when s is empty or does not start with a valid shortest-form encoding of a
// Unicode scalar value: overlong forms, surrogates, values above U+10FFFF
// and sequences cut short are all invalid.
inline std::size_t decode(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t len;
  char32_t min;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace quorvane::utf8
