// The directory listing's body: a compact JSON array of entries, each with
// the members "directory", "modified", "name", "size", "symlink" in that
// (sorted) order, followed by one line feed. Strings escape <, >, & and
// U+2028/U+2029, and invalid UTF-8 becomes U+FFFD (the program's one JSON
// string encoder, jsonx::appendQuoted).
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::files {

struct ListingEntry {
  std::string name;
  bool directory = false;
  bool symlink = false;
  std::int64_t size = 0;
  struct timespec modified {};
};

// The listing body; nothing when an entry's time cannot be written as
// RFC 3339 (a local year outside 0 to 9999). Pure.
std::optional<std::string> encodeListing(const std::vector<ListingEntry>& entries);

}  // namespace quorvane::files
