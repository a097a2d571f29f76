// ASCII letter case for protocol text (scheme and host names, environment
// variable values): only A-Z and a-z change, whatever the locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// s with every ASCII upper-case letter in lower case.
inline std::string asciiLowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

// True when a and b are equal but for the case of ASCII letters.
inline bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace quorvane
