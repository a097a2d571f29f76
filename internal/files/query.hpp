// URL query decoding for the file API's parameters ("path", "action",
// "to"): pairs separated by "&", key and value split at the first "=",
// standard form decoding (percent escapes, "+" as a space). A pair with a
// bad escape or containing ";" is skipped; a query of more than 10000 pairs
// is ignored whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::files {

inline constexpr std::size_t kMaxQueryPairs = 10000;

// The first decoded value of `key` in `query` (the text after "?"), or
// nothing when no usable pair has that key. Pure.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

// Form-decodes one key or value; nothing on a malformed percent escape.
std::optional<std::string> formUnescape(std::string_view s);

}  // namespace quorvane::files
