/*
 * Decides from the bytes alone whether a name may serve as a share path, with whole-string checks
 * first and then a walk over its segments.
 */
#include "internal/files/share_path.hpp"

namespace quorvane::files {

bool valid(std::string_view path) {
  if (path == ".") return true;
  if (path.empty() || path.front() == '/') return false;
  for (char c : path) {
    if (c == '\\' || c == '\0' || c == ':' || c == '\r' || c == '\n') return false;
  }
  if (path.size() > kMaxSharePath) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                              : slash - start);
    // An empty segment also covers "a//b" and a trailing slash: for "a/", start becomes 2, the
    // string's end, and seg is empty.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (seg.starts_with(kTempPrefix)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace quorvane::files
