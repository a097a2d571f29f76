#include "internal/cli/int_literal.hpp"

#include <limits>

namespace quorvane::cli {

namespace {

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Digit value of c in any base up to 36, or 99 for a non-digit.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'z') return static_cast<unsigned>(lower - 'a' + 10);
  return 99;
}

// Reads the unsigned magnitude. The whole text is checked first: a text
// that is no literal is a parse error even when its leading digits already
// overflow 64 bits; only a well-formed literal can be out of range.
Result<std::uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return fail(kParseError);
  unsigned base = 10;
  if (s[0] == '0') {
    char marker = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (marker == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (marker == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (marker == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d = digitValue(c);
    if (d >= base) return fail(kParseError);
    if (overflow || n > (kMax - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (overflow) return fail(kRangeError);
  return n;
}

}  // namespace

Result<std::int64_t> parseIntLiteral(std::string_view text) {
  bool negative = false;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseMagnitude(s);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  if (!negative) {
    if (*magnitude >= kLimit) return fail(kRangeError);
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kLimit) return fail(kRangeError);
  if (*magnitude == kLimit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

}  // namespace quorvane::cli
