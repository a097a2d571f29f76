/*
 * Splits the path at slashes into a stack of elements, lets ".." pop the stack, and joins what is
 * left.
 */
#include "internal/cli/clean_path.hpp"

#include <vector>

namespace quorvane::cli {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingDotDots = 0;  // ".." that cannot be undone (relative paths)
  std::size_t pos = 0;
  // With <=, an empty last element is still visited and skipped; pos then passes the end.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Kept ".." elements are never popped: "a/../../b" drops a, keeps the second ".." and gives
      // "../b".
      if (parts.size() > leadingDotDots)
        parts.pop_back();
      else if (!rooted) {
        parts.push_back(part);
        ++leadingDotDots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Reached by "" and "a/.."; a rooted path already holds its slash.
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace quorvane::cli
