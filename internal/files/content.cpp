/*
 * Turns a request's conditional and range headers into a status, answer headers and a list of body
 * pieces. planContent settles the preconditions first and may stop there with 412 or 304.
 * Otherwise it decides whether the Range header still counts, passes it to parseRange, and lays
 * out the whole file, one range or a multipart body. The file itself is not read here: all offsets
 * and lengths rest on the size and modification time the caller passes in.
 */
#include "internal/files/content.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "internal/files/times.hpp"

namespace quorvane::files {

namespace {

constexpr std::size_t kMaxRanges = 200;

// none stands for a header that is absent or cannot be judged; the request then goes on as if it
// had not been sent.
enum class Cond { none, isTrue, isFalse };

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A missing header and an empty one both give an empty view. The view points into the field's own
// storage, so it must not be used after that field is changed or erased.
std::string_view header(const http::fields& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// An entity tag at the start of `s` (W/"x" or "x"); empty when malformed.
// `rest` receives what follows it.
std::string_view scanETag(std::string_view s, std::string_view& rest) {
  s = trim(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  rest = {};
  // start is 2 only when s holds at least "W/", so the subtraction cannot wrap. Two characters are
  // the least a tag needs: "" with nothing between the quotes is well formed.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') {
      rest = s.substr(i + 1);
      // The result keeps the quotes and any W/, so a well-formed tag is never empty and callers
      // can test for success with empty().
      return s.substr(0, i + 1);
    }
    return {};
  }
  return {};
}

// Whether a tag list contains "*" before it ends or turns malformed. This
// server produces no entity tags, so no listed tag ever matches.
bool listHasStar(std::string_view list) {
  // Each turn drops a comma or a whole tag, so the loop ends. For the list "a", * it passes over
  // the tag and the comma, then finds the star.
  while (true) {
    list = trim(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::string_view rest;
    if (scanETag(list, rest).empty()) return false;
    list = rest;
  }
}

// The epoch and the first second of year one both count as "time unknown": no Last-Modified is
// sent and the date conditions give no verdict.
bool isZeroTime(const struct timespec& t) {
  constexpr time_t kYearOne = -62135596800;  // 0001-01-01T00:00:00Z
  return (t.tv_sec == 0 && t.tv_nsec == 0) || (t.tv_sec == kYearOne && t.tv_nsec == 0);
}

// Compares the modification time, cut to whole seconds, with a date.
Cond notAfter(std::string_view value, const struct timespec& mtime) {
  if (value.empty() || isZeroTime(mtime)) return Cond::none;
  auto t = parseHttpDate(value);
  if (!t) return Cond::none;
  // Dates in HTTP carry no fractions: a file changed at second 10.7 counts as 10, so a client that
  // sends back its Last-Modified value gets isTrue.
  return mtime.tv_sec <= *t ? Cond::isTrue : Cond::isFalse;
}

// Accepts one optional sign and then digits to the very end. from_chars on an unsigned type takes
// no sign itself, so "+-5" fails.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // The magnitude may be one larger for a negative number, which lets INT64_MIN through. Negating
  // in unsigned arithmetic then avoids signed overflow.
  if (v > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

RangeParse invalid(const char* text) { return RangeParse{false, text, {}}; }

std::string contentRange(const ByteRange& r, std::int64_t size) {
  // The last position is inclusive: start 0 and length 100 of 1000 bytes give "bytes 0-99/1000". A
  // length of zero would put the end before the start.
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace

// A syntax error fails the whole value, while an item that starts past the end of the file is
// dropped and the others are kept.
RangeParse parseRange(std::string_view s, std::int64_t size) {
  RangeParse out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return invalid("invalid range");
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return invalid("invalid range");
      std::string_view first = trim(ra.substr(0, dash)), last = trim(ra.substr(dash + 1));
      ByteRange r;
      bool beyondEnd = false;
      if (first.empty()) {
        // A suffix: the last N bytes.
        if (last.empty() || last.front() == '-') return invalid("invalid range");
        auto n = parseInt(last);
        if (!n || *n < 0) return invalid("invalid range");
        if (*n == 0) {
          // The last zero bytes: nothing of the file is selected.
          noOverlap = beyondEnd = true;
        } else {
          // With 1000 bytes, "-300" gives start 700 and length 300; "-5000" is cut to 1000 and
          // selects the whole file.
          if (*n > size) n = size;
          r.start = size - *n;
          r.length = size - r.start;
        }
      } else {
        auto i = parseInt(first);
        if (!i || *i < 0) return invalid("invalid range");
        if (*i >= size) {
          // The item is dropped here without looking at its end value.
          noOverlap = beyondEnd = true;
        } else {
          r.start = *i;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseInt(last);
            if (!e || r.start > *e) return invalid("invalid range");
            // An end past the file is pulled back to its last byte: "900-2000" of 1000 bytes ends
            // at 999 and has length 100.
            std::int64_t end = *e >= size ? size - 1 : *e;
            r.length = end - r.start + 1;
          }
        }
      }
      if (!beyondEnd) out.ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // A value of empty items alone, such as "bytes=,", is no failure: it gives no ranges, and
  // planContent then sends the whole file.
  if (noOverlap && out.ranges.empty()) return invalid("invalid range: failed to overlap");
  return out;
}

ContentPlan planContent(std::string_view method, const http::fields& req, http::fields& resp,
                        const struct timespec& mtime, std::int64_t size, std::string_view boundary) {
  ContentPlan plan;
  // Set before the preconditions so that a 304 carries it too; the 416 branch takes it out again.
  if (!isZeroTime(mtime)) resp.set(http::field::last_modified, httpDate(mtime.tv_sec));
  bool getOrHead = method == "GET" || method == "HEAD";

  // Preconditions.
  Cond ch = Cond::none;
  // If-Match hides If-Unmodified-Since, which is looked at only without it. Any If-Match list
  // without a star ends in 412.
  if (std::string_view im = header(req, "If-Match"); !im.empty()) {
    ch = listHasStar(im) ? Cond::isTrue : Cond::isFalse;
  } else {
    ch = notAfter(header(req, "If-Unmodified-Since"), mtime);
  }
  if (ch == Cond::isFalse) {
    plan.status = 412;
    resp.set(http::field::content_length, "0");
    return plan;
  }
  auto notModified = [&] {
    resp.erase(http::field::content_type);
    resp.erase(http::field::content_length);
    resp.erase(http::field::content_encoding);
    plan.status = 304;
    return plan;
  };
  // A list without a star lets the request go on, and If-Modified-Since is then not consulted.
  if (std::string_view inm = header(req, "If-None-Match"); !inm.empty()) {
    if (listHasStar(inm)) {
      if (getOrHead) return notModified();
      plan.status = 412;
      resp.set(http::field::content_length, "0");
      return plan;
    }
  } else if (getOrHead && notAfter(header(req, "If-Modified-Since"), mtime) == Cond::isTrue) {
    return notModified();
  }

  std::string_view range = header(req, "Range");
  if (!range.empty() && getOrHead) {
    if (std::string_view ir = header(req, "If-Range"); !ir.empty()) {
      std::string_view rest;
      bool match = false;
      if (scanETag(ir, rest).empty()) {
        auto t = parseHttpDate(ir);
        // The date must equal the file's second exactly; a later one does not count. Without a
        // match the range is dropped and the whole file sent, not an error.
        match = t && *t == mtime.tv_sec;
      }
      if (!match) range = {};
    }
  }
  // Some clients send a Range with every request; an empty file is simply
  // sent whole. A range set of more than 200 parts is not worth the
  // bookkeeping either.
  if (size == 0) range = {};
  // Commas are counted, so empty items count as well: 200 commas make 201 parts.
  if (!range.empty() && static_cast<std::size_t>(std::count(range.begin(), range.end(), ',')) + 1 > kMaxRanges) {
    range = {};
  }

  RangeParse parsed = parseRange(range, size);
  if (!parsed.ok) {
    // This text must stay the same as the one parseRange returns, or the answer loses the file
    // size it gives the client.
    if (parsed.error == "invalid range: failed to overlap") {
      resp.set(http::field::content_range, "bytes */" + std::to_string(size));
    }
    resp.erase(http::field::cache_control);
    resp.erase(http::field::content_encoding);
    resp.erase(http::field::etag);
    resp.erase(http::field::last_modified);
    plan.status = 416;
    plan.errorText = parsed.error;
    return plan;
  }
  // Ranges that add up to more than the file are ignored: the whole file
  // is sent. Each length is at most the size, so the running sum is
  // compared before it is added and never overflows.
  std::int64_t sum = 0;
  for (const auto& r : parsed.ranges) {
    // With 1000 bytes, "0-599,500-999" leaves 400 after the first range, and 500 is more than
    // that. The break must follow the clear, which invalidates the loop's iterators.
    if (r.length > size - sum) {
      parsed.ranges.clear();
      break;
    }
    sum += r.length;
  }

  std::int64_t length = size;
  if (parsed.ranges.size() > 1) {
    // Copied, because the header it comes from is replaced by the multipart type below.
    std::string partType(header(resp, "Content-Type"));
    length = 0;
    bool firstPart = true;
    // The part heads come on top of ranges that may cover nearly all of a
    // huge (sparse) file; a total that int64 cannot hold sends the whole
    // file instead.
    bool overflow = false;
    for (const auto& r : parsed.ranges) {
      // The line break before a delimiter belongs to the delimiter, not to the part before it, so
      // the first one goes without.
      std::string head = firstPart ? "" : "\r\n";
      firstPart = false;
      head += "--" + std::string(boundary) + "\r\n";
      head += "Content-Range: " + contentRange(r, size) + "\r\n";
      head += "Content-Type: " + partType + "\r\n\r\n";
      // The sum is stored even when it wraps; |= keeps an earlier overflow from being forgotten by
      // a later addition that fits.
      overflow |= __builtin_add_overflow(length, static_cast<std::int64_t>(head.size()), &length);
      overflow |= __builtin_add_overflow(length, r.length, &length);
      plan.body.push_back(BodyPiece{std::move(head), r.start, r.length});
    }
    std::string tail = "\r\n--" + std::string(boundary) + "--\r\n";
    overflow |= __builtin_add_overflow(length, static_cast<std::int64_t>(tail.size()), &length);
    plan.body.push_back(BodyPiece{std::move(tail), 0, 0});
    if (overflow) {
      plan.body.clear();
      parsed.ranges.clear();
      length = size;
    } else {
      plan.status = 206;
      resp.set(http::field::content_type, "multipart/byteranges; boundary=" + std::string(boundary));
    }
  }
  // Deliberately not an else of the multipart branch: after an overflow the ranges are empty and
  // the whole file is planned here.
  if (parsed.ranges.empty()) {
    plan.body.push_back(BodyPiece{{}, 0, size});
  } else if (parsed.ranges.size() == 1) {
    const ByteRange& r = parsed.ranges.front();
    plan.status = 206;
    resp.set(http::field::content_range, contentRange(r, size));
    plan.body.push_back(BodyPiece{{}, r.start, r.length});
    length = r.length;
  }
  resp.set(http::field::accept_ranges, "bytes");
  resp.set(http::field::content_length, std::to_string(length));
  return plan;
}

}  // namespace quorvane::files
