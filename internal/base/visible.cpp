/*
 * Copies text to the output one code point at a time, replacing what a terminal would not show
 * plainly with an escape. appendVisible() does the work: ASCII is handled byte by byte, longer
 * sequences go through utf8::decode() and then isHiddenCodePoint(). visible() and isVisible() are
 * built on its unquoted form.
 */
#include "internal/base/visible.hpp"

#include <cstdint>

#include "internal/base/utf8.hpp"

namespace quorvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first, zero-padded: 0x9b with 4 digits gives "009b".
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

}  // namespace

bool isHiddenCodePoint(char32_t cp) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
      {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},
      {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},
      {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  // The mask drops bit 0 and the plane number, so 0x1fffe and 0x1ffff both reduce to 0xfffe.
  if ((cp & 0xfffe) == 0xfffe) return true;  // U+xxFFFE and U+xxFFFF
  for (const Range& r : kHidden)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

void appendVisible(std::string& out, std::string_view text, bool quoted) {
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      const char* named = nullptr;
      // Unquoted text skips the short names, so a line feed falls through to \x0a and a backslash
      // stays single.
      if (quoted) {
        switch (c) {
          case '"': named = "\\\""; break;
          case '\\': named = "\\\\"; break;
          case '\a': named = "\\a"; break;
          case '\b': named = "\\b"; break;
          case '\f': named = "\\f"; break;
          case '\n': named = "\\n"; break;
          case '\r': named = "\\r"; break;
          case '\t': named = "\\t"; break;
          case '\v': named = "\\v"; break;
          default: break;
        }
      }
      if (named) {
        out += named;
      } else if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        appendHex(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
      text.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8::decode(text, cp);
    // Only one byte is consumed, so decoding resumes at the next: the bytes c3 41 give "\xc3A",
    // keeping the valid letter.
    if (len == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      text.remove_prefix(1);
      continue;
    }
    if (!isHiddenCodePoint(cp)) {
      out.append(text.substr(0, len));
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    text.remove_prefix(len);
  }
}

std::string visible(std::string_view text) {
  std::string out;
  // A lower bound: no escape is shorter than the bytes it replaces.
  out.reserve(text.size());
  appendVisible(out, text, false);
  return out;
}

// Every escape differs from its source bytes, so equality means nothing was escaped; a literal
// backslash followed by "x1b" still counts as visible.
bool isVisible(std::string_view text) { return visible(text) == text; }

}  // namespace quorvane
