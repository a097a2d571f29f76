/*
 * Finds one parameter by cutting the raw query into pairs from left to right and decoding key and
 * value only after the cut, so an escaped "&" or "=" stays part of its text.
 */
#include "internal/files/query.hpp"

#include <algorithm>

namespace quorvane::files {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41" passes and
      // yields 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  if (static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1 > kMaxQueryPairs) {
    return std::nullopt;
  }
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto k = formUnescape(rawKey);
    if (!k) continue;
    // Decoded before the key is compared, so a bad value drops its pair and a later one can still
    // match: "path=%zz&path=a" yields "a".
    auto v = formUnescape(rawValue);
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

}  // namespace quorvane::files
