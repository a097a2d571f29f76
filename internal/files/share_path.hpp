// Share path rules: which relative names the file API may touch at all.
// The test is purely lexical (bytes only, no file-system access, no
// normalisation); the confined root is the second, independent barrier.
#pragma once

#include <string_view>

namespace quorvane::files {

// The prefix of every temporary upload name. Names that start with it are
// never listed and never accepted as a share path.
inline constexpr std::string_view kTempPrefix = ".qzv-";

// Longest share path in bytes.
inline constexpr std::size_t kMaxSharePath = 1024;

// True when `path` is "." (the share root) or one or more non-empty
// segments joined by "/", none of them ".", ".." or starting with
// kTempPrefix, with no leading "/", none of the bytes \ NUL : CR LF, and at
// most kMaxSharePath bytes. Pure; safe from any thread.
bool valid(std::string_view path);

}  // namespace quorvane::files
