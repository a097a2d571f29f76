// Lexical path normalisation, as done when joining path elements.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::cli {

// Returns the shortest path that names the same file as path by purely
// lexical processing: repeated slashes become one, "." elements go, each
// ".." removes the element before it (".." right after the root is
// dropped), and no trailing slash remains except for the root "/" itself.
// A path that becomes empty is ".". No file system access happens.
std::string cleanPath(std::string_view path);

}  // namespace quorvane::cli
