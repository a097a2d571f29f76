// Decoding one UTF-8 sequence: the single decoder behind every place that
// walks text by code points (quoted values in messages, JSON string
// escaping, the fuzz targets' UTF-8 checks), and trimming white space by it
// (the enrollment token).
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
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

// True when all of s is valid UTF-8 by decode()'s rules (the empty text
// included).
inline bool valid(std::string_view s) {
  while (!s.empty()) {
    char32_t cp = 0;
    const std::size_t n = decode(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// True for the characters with Unicode's White_Space property: the ASCII
// ones (space, tab, line feed, vertical tab, form feed, carriage return),
// NEL, no-break space, the Ogham space mark, U+2000 to U+200A, the line and
// paragraph separators, narrow no-break, medium mathematical and
// ideographic space.
inline bool isSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace detail {

// The code point of s when s is exactly one valid UTF-8 sequence.
inline std::optional<char32_t> only(std::string_view s) {
  char32_t cp = 0;
  if (s.empty() || decode(s, cp) != s.size()) return std::nullopt;
  return cp;
}

}  // namespace detail

// s without the white space (isSpace) at both ends. Bytes that are not
// valid UTF-8 are not white space and stop the trimming.
inline std::string_view trimSpace(std::string_view s) {
  for (bool cut = true; cut;) {
    cut = false;
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
      if (auto cp = detail::only(s.substr(0, len)); cp && isSpace(*cp)) {
        s.remove_prefix(len);
        cut = true;
        break;
      }
    }
  }
  for (bool cut = true; cut;) {
    cut = false;
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
      if (auto cp = detail::only(s.substr(s.size() - len)); cp && isSpace(*cp)) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace quorvane::utf8
