// Time texts of the file API: HTTP dates (written in IMF-fixdate, read in
// the three HTTP date forms), the listing's RFC 3339 local times, and the
// log line's local date and time. Local times follow the process's TZ.
// All functions are pure and thread-safe.
#pragma once

#include <time.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::files {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(time_t t);

// Reads IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime
// ("Sun Nov  6 08:49:37 1994"); nothing when `s` is none of them.
std::optional<time_t> parseHttpDate(std::string_view s);

// RFC 3339 in local time with the numeric offset ("Z" when zero) and up to
// nine fraction digits, trailing zeros removed. Nothing when the local year
// lies outside 0 to 9999, which RFC 3339 cannot write.
std::optional<std::string> rfc3339Local(const struct timespec& t);

// "2006/01/02 15:04:05" in local time.
std::string logStamp(time_t t);

}  // namespace quorvane::files
