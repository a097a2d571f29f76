/*
 * Compares member names and records type faults for the record decoding templates.
 */
#include "internal/jsonx/decode.hpp"

namespace quorvane::jsonx::detail {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void Fault::wrongType(std::string_view field, const char* expected, Node::Kind got) {
  // Decoding goes on after a fault, so the earliest one is kept.
  if (first) return;
  first = Error{"the JSON member \"" + std::string(field) + "\" must be " + expected + ", not " +
                kindName(got)};
}

}  // namespace quorvane::jsonx::detail
