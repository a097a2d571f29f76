/*
 * Turns times into text for HTTP headers, listings and log lines, and reads HTTP dates back. HTTP
 * dates are handled as UTC in both directions, while listing and log texts use the local zone.
 * Each function works on its own struct tm.
 */
#include "internal/files/times.hpp"

#include <cstdio>

namespace quorvane::files {

namespace {
// Indexed by tm_wday, where 0 is Sunday. Fixed English names, whatever the locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string httpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<time_t> parseHttpDate(std::string_view s) {
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  std::string text(s);
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), form, &tm);
    // strptime may stop before the text ends, so leftover characters reject the form. timegm reads
    // the fields as UTC; mktime would apply the local zone.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

std::optional<std::string> rfc3339Local(const struct timespec& t) {
  struct tm tm {};
  if (localtime_r(&t.tv_sec, &tm) == nullptr) return std::nullopt;
  // Widened before adding, since tm_year near the top of int would overflow.
  long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return std::nullopt;
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  // Nonzero, so a digit always survives the trimming: 500000000 becomes ".500000000", then ".5".
  if (t.tv_nsec > 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(t.tv_nsec));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so both divisions see a positive number: -12600 gives "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string logStamp(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace quorvane::files
