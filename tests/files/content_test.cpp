/*
 * Checks the building blocks of a download answer without a server or a file: byte ranges, HTTP
 * dates, conditional requests and query values. The planContent tests build request and response
 * headers in memory and pass a size, a time and a boundary. The outcome comes back in two places:
 * the returned plan, with its status and body pieces, and the response headers, which the call
 * edits in place.
 */
#include "internal/files/content.hpp"

#include <gtest/gtest.h>

#include "internal/files/query.hpp"
#include "internal/files/times.hpp"

namespace quorvane::files {
namespace {

// Results are start and length, so bytes=0-9 gives {0, 10}. An end past the file is cut, 50-500 of
// 100 bytes giving {50, 50}, and a suffix longer than the file means all of it. A range starting
// at or past the size is dropped while another one overlaps; the error comes only when none is
// left.
TEST(ParseRange, Table) {
  struct Case {
    std::string value;
    std::int64_t size;
    std::string error;  // empty: ok
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  } cases[] = {
      {"", 100, "", {}},
      {"bytes=0-9", 100, "", {{0, 10}}},
      {"bytes=90-", 100, "", {{90, 10}}},
      {"bytes=-10", 100, "", {{90, 10}}},
      {"bytes=-200", 100, "", {{0, 100}}},
      {"bytes=50-500", 100, "", {{50, 50}}},
      {"bytes= 0-1 , 5-6", 100, "", {{0, 2}, {5, 2}}},
      {"bytes=0-1,,5-6", 100, "", {{0, 2}, {5, 2}}},
      {"bytes=200-300", 100, "invalid range: failed to overlap", {}},
      {"bytes=100-", 100, "invalid range: failed to overlap", {}},
      {"bytes=200-300,0-1", 100, "", {{0, 2}}},
      // A zero suffix selects no byte: it overlaps nothing.
      {"bytes=-0", 100, "invalid range: failed to overlap", {}},
      {"bytes=-0,0-1", 100, "", {{0, 2}}},
      {"items=0-1", 100, "invalid range", {}},
      {"bytes=5", 100, "invalid range", {}},
      {"bytes=9-5", 100, "invalid range", {}},
      {"bytes=-", 100, "invalid range", {}},
      {"bytes=--5", 100, "invalid range", {}},
      {"bytes=a-5", 100, "invalid range", {}},
      {"bytes=1-x", 100, "invalid range", {}},
  };
  for (const auto& c : cases) {
    auto r = parseRange(c.value, c.size);
    EXPECT_EQ(r.ok, c.error.empty()) << c.value;
    // The two texts are different cases: a malformed header, and a well-formed one that no byte of
    // the file satisfies.
    EXPECT_EQ(r.error, c.error) << c.value;
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (auto& x : r.ranges) got.emplace_back(x.start, x.length);
    EXPECT_EQ(got, c.ranges) << c.value;
  }
}

TEST(HttpDate, ThreeFormsAndFormat) {
  const time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Besides the form httpDate writes, the parser takes one with a two-digit year, where 94 has to
  // become 1994, and the asctime layout, which pads the day with a space and names no zone.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    auto p = parseHttpDate(s);
    ASSERT_TRUE(p.has_value()) << s;
    EXPECT_EQ(*p, t) << s;
  }
  for (const char* s : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(parseHttpDate(s).has_value()) << s;
  }
}

TEST(Conditional, Table) {
  // HTTP dates hold whole seconds, so the half second has to be ignored. If it counted, the file
  // would seem newer than `at`, and If-Unmodified-Since with that same second would give 412
  // instead of 200.
  const struct timespec mtime {784111777, 500000000};
  const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  // Rows with two conditions show precedence: If-Match: * wins over a failing If-Unmodified-Since,
  // and If-None-Match switches If-Modified-Since off. The response has no ETag, so a quoted tag
  // matches nothing. Two ranges of 100 bytes add up to 200, more than the file, so the whole file
  // goes out with 200.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  } cases[] = {
      {"GET", {}, 200},
      {"GET", {{"If-Match", "\"x\""}}, 412},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"x\", *"}}, 200},
      {"GET", {{"If-Unmodified-Since", before}}, 412},
      {"GET", {{"If-Unmodified-Since", at}}, 200},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}}, 200},
      {"GET", {{"If-Modified-Since", at}}, 304},
      {"GET", {{"If-Modified-Since", before}}, 200},
      {"GET", {{"If-Modified-Since", "garbage"}}, 200},
      {"GET", {{"Range", "bytes=0-9"}}, 206},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", at}}, 206},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", before}}, 200},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"tag\""}}, 200},
      {"GET", {{"Range", "bytes=0-9,20-29"}}, 206},
      {"GET", {{"Range", "bytes=0-99,0-99"}}, 200},
      {"GET", {{"Range", "bytes=200-300"}}, 416},
      {"GET", {{"Range", "pages=1"}}, 416},
  };
  for (const auto& c : cases) {
    http::fields req, resp;
    for (auto& [k, v] : c.headers) req.insert(k, v);
    // Set before the call so that the checks below can see them removed: Content-Type on 304,
    // Cache-Control on 416.
    resp.set(http::field::content_type, "application/octet-stream");
    resp.set(http::field::cache_control, "no-store");
    auto plan = planContent(c.method, req, resp, mtime, 100, "BOUNDARY");
    EXPECT_EQ(plan.status, c.status) << c.headers.size() << " " << (c.headers.empty() ? "" : c.headers[0].second);
    if (plan.status == 304) {
      EXPECT_EQ(resp.count(http::field::content_type), 0u);
      EXPECT_EQ(resp.count(http::field::content_length), 0u);
    }
    if (plan.status == 200 || plan.status == 206) { EXPECT_EQ(resp[http::field::accept_ranges], "bytes"); }
    if (plan.status == 416) {
      EXPECT_EQ(resp.count(http::field::cache_control), 0u);
      EXPECT_EQ(resp.count(http::field::last_modified), 0u);
    }
  }
}

TEST(Conditional, MultipartBodyIsExact) {
  const struct timespec mtime {784111777, 0};
  http::fields req, resp;
  req.set(http::field::range, "bytes=0-1,5-6");
  resp.set(http::field::content_type, "application/octet-stream");
  auto plan = planContent("GET", req, resp, mtime, 10, "B");
  ASSERT_EQ(plan.status, 206u);
  EXPECT_EQ(resp[http::field::content_type], "multipart/byteranges; boundary=B");
  // Render with the file "0123456789".
  std::string file = "0123456789", body;
  // A piece is a literal followed by a slice of the file; the closing delimiter is a literal with
  // an empty slice.
  for (auto& p : plan.body) body += p.literal + file.substr(p.offset, p.length);
  EXPECT_EQ(body,
            "--B\r\nContent-Range: bytes 0-1/10\r\nContent-Type: application/octet-stream\r\n\r\n01"
            "\r\n--B\r\nContent-Range: bytes 5-6/10\r\nContent-Type: application/octet-stream\r\n\r\n56"
            "\r\n--B--\r\n");
  EXPECT_EQ(resp[http::field::content_length], std::to_string(body.size()));
  EXPECT_EQ(resp[http::field::last_modified], "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Also ranges whose sum, or whose multipart total, int64 cannot hold: a
// huge sparse file must not overflow the length.
TEST(Conditional, EmptyFileTooManyRangesAndOversizedSetsSendWhole) {
  const struct timespec mtime {0, 0};  // the epoch: no Last-Modified
  std::string many = "bytes=0-0";
  // Makes 201 one-byte ranges. They add up to far less than the 1000-byte file, so only their
  // number can cause the fallback.
  for (int i = 1; i <= 200; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
  // On an INT64_MAX file, 0-0 and 1- sum to exactly INT64_MAX, which still fits, and only the
  // multipart text on top overflows. In the rows 0-,0- and -1,0- the sum itself does. On an empty
  // file the range is ignored and gives 200, not 416.
  struct Case {
    std::string range;
    std::int64_t size;
  } cases[] = {{"bytes=5-9", 0},
               {many, 1000},
               {"bytes=0-,0-", INT64_MAX},
               {"bytes=0-0,1-", INT64_MAX},
               {"bytes=-1,0-", INT64_MAX}};
  for (const auto& c : cases) {
    http::fields req, resp;
    req.set(http::field::range, c.range);
    auto plan = planContent("GET", req, resp, mtime, c.size, "B");
    EXPECT_EQ(plan.status, 200u);
    EXPECT_EQ(resp.count(http::field::last_modified), 0u);
    EXPECT_EQ(resp[http::field::content_length], std::to_string(c.size));
  }
}

TEST(Conditional, IfRangeDateEqualToEpochTimeHonoursRange) {
  // A file dated at the epoch has no Last-Modified, but an If-Range date
  // equal to its time still matches.
  for (const struct timespec mtime : {timespec{0, 0}, timespec{0, 250}}) {
    http::fields req, resp;
    req.set(http::field::range, "bytes=0-9");
    req.set(http::field::if_range, "Thu, 01 Jan 1970 00:00:00 GMT");
    auto plan = planContent("GET", req, resp, mtime, 100, "B");
    EXPECT_EQ(plan.status, 206u) << mtime.tv_nsec;
    EXPECT_EQ(resp[http::field::content_range], "bytes 0-9/100");
  }
}

TEST(Query, FormDecoding) {
  // The first pair that has the key and decodes wins: %zz and a;b are skipped and the next path
  // answers. Keys are decoded as well, so p%61th is path. A key without a value gives an empty
  // string, which differs from nullopt.
  struct Case {
    std::string query, key;
    std::optional<std::string> value;
  } cases[] = {
      {"path=a%20b", "path", "a b"},
      {"path=a+b", "path", "a b"},
      {"path=%2e%2e", "path", ".."},
      {"path=x&path=y", "path", "x"},
      {"path=%zz&path=ok", "path", "ok"},
      {"path=a;b&path=c", "path", "c"},
      {"a=1&&path=", "path", ""},
      {"path", "path", ""},
      {"p%61th=x", "path", "x"},
      {"other=1", "path", std::nullopt},
      {"path=%4", "path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.value) << c.query;
  std::string big = "path=x";
  for (int i = 0; i < 9999; ++i) big += "&a=1";
  EXPECT_EQ(queryValue(big, "path"), "x");  // 10000 pairs
  // The wanted pair stands first, so a parser that merely stopped at the limit would still return
  // x.
  big += "&a=1";
  EXPECT_EQ(queryValue(big, "path"), std::nullopt);  // 10001 pairs: ignored whole
}

}  // namespace
}  // namespace quorvane::files
