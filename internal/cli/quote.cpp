#include "internal/cli/quote.hpp"

#include <cstdint>

#include "internal/base/utf8.hpp"
#include "internal/base/visible.hpp"

namespace quorvane::cli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            appendHex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8::decode(text, cp);
    if (len == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      text.remove_prefix(1);
    } else if (isHiddenCodePoint(cp)) {
      if (cp < 0x10000) {
        out += "\\u";
        appendHex(out, cp, 4);
      } else {
        out += "\\U";
        appendHex(out, cp, 8);
      }
      text.remove_prefix(len);
    } else {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    }
  }
  out += '"';
  return out;
}

}  // namespace quorvane::cli
