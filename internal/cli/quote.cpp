/*
 * Wraps a text in double quotes and leaves the escaping between them to appendVisible.
 */
#include "internal/cli/quote.hpp"

#include "internal/base/visible.hpp"

namespace quorvane::cli {

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendVisible(out, text, true);
  out += '"';
  return out;
}

}  // namespace quorvane::cli
