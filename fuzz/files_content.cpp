// Fuzz target: the download planner's Range and conditional-header
// handling (parseRange, planContent) and the HTTP date reader.
//
// Input: text lines "size", "mtime seconds", "method", then the values of
// Range, If-Range, If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since and the caller's Content-Type (missing lines are
// absent headers). Checked: parsed ranges lie inside the file; the plan's
// status is one the planner may give; a body's pieces lie inside the file
// and add up to Content-Length; no header value carries a line break; a
// date that is read writes back to the same second.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/files/content.hpp"
#include "internal/files/times.hpp"
#include "fuzz/check.hpp"

namespace {

namespace files = quorvane::files;
namespace http = boost::beast::http;

std::int64_t number(std::string_view s) {
  std::int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

void checkDate(std::string_view s) {
  auto t = files::parseHttpDate(s);
  if (!t) return;
  // Years 1 to 9999 are what the written form can carry.
  if (*t < -62135596800 || *t > 253402300799) return;
  auto back = files::parseHttpDate(files::httpDate(*t));
  FUZZ_CHECK(back && *back == *t);
}

bool cleanValue(std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < 10) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view{}; };

  // A file size as stat reports it: never negative.
  std::int64_t fileSize = number(line(0));
  if (fileSize < 0) fileSize = fileSize == INT64_MIN ? INT64_MAX : -fileSize;
  struct timespec mtime {};
  mtime.tv_sec = static_cast<time_t>(number(line(1)));
  const std::string method(line(2));

  static constexpr const char* kNames[] = {"Range",         "If-Range",          "If-Match",
                                           "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
  http::fields req;
  for (std::size_t i = 0; i < 6; ++i) {
    if (3 + i < lines.size() && cleanValue(lines[3 + i])) req.set(kNames[i], lines[3 + i]);
    checkDate(line(3 + i));
  }

  auto parsed = files::parseRange(line(3), fileSize);
  if (parsed.ok) {
    for (const auto& r : parsed.ranges) {
      FUZZ_CHECK(r.start >= 0 && r.length >= 0 && r.start <= fileSize && r.length <= fileSize - r.start);
    }
  } else {
    FUZZ_CHECK(parsed.error == "invalid range" || parsed.error == "invalid range: failed to overlap");
  }

  http::fields resp;
  if (lines.size() > 9 && cleanValue(lines[9])) resp.set(http::field::content_type, lines[9]);
  auto plan = files::planContent(method, req, resp, mtime, fileSize, "0123456789abcdef");
  for (const auto& f : resp) FUZZ_CHECK(cleanValue(f.value()));
  switch (plan.status) {
    case 304:
    case 412:
      FUZZ_CHECK(plan.body.empty() && plan.errorText.empty());
      return 0;
    case 416:
      FUZZ_CHECK(plan.errorText == "invalid range" || plan.errorText == "invalid range: failed to overlap");
      return 0;
    case 200:
    case 206:
      break;
    default:
      FUZZ_CHECK(false);
  }
  FUZZ_CHECK(plan.errorText.empty());
  std::int64_t total = 0;
  for (const auto& piece : plan.body) {
    FUZZ_CHECK(piece.offset >= 0 && piece.length >= 0 && piece.offset <= fileSize &&
          piece.length <= fileSize - piece.offset);
    total += static_cast<std::int64_t>(piece.literal.size());
    FUZZ_CHECK(total <= INT64_MAX - piece.length);
    total += piece.length;
  }
  auto it = resp.find(http::field::content_length);
  FUZZ_CHECK(it != resp.end());
  FUZZ_CHECK(std::string_view(it->value().data(), it->value().size()) == std::to_string(total));
  if (plan.status == 200) {
    FUZZ_CHECK(plan.body.size() == 1 && plan.body[0].offset == 0 && plan.body[0].length == fileSize);
  } else {
    FUZZ_CHECK(resp.find(http::field::content_range) != resp.end() ||
          resp[http::field::content_type].starts_with("multipart/byteranges; boundary="));
  }
  return 0;
}
