// The content server's decisions for one download: conditional requests
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since in the
// order of RFC 9110 section 13.2.2; no entity tag is ever produced) and
// range requests (If-Range, one range as 206 with Content-Range, several as
// multipart/byteranges, the 416 answers). It only plans: it sets the answer
// headers and says which bytes of the file, and which literal bytes between
// them, make up the body. The caller streams them from the open file.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

namespace quorvane::files {

namespace http = boost::beast::http;

// One piece of an answer body: `literal` bytes, then `length` bytes of the
// file from `offset`.
struct BodyPiece {
  std::string literal;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct ContentPlan {
  unsigned status = 200;
  // Non-empty for the 416 answers: the text of the error answer.
  std::string errorText;
  // 200 and 206: the body, whose total is in the Content-Length header.
  std::vector<BodyPiece> body;
};

// A satisfiable part of the file.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// Parses a Range value against a file of `size` bytes. On success returns
// the ranges (empty for an empty value); fails with "invalid range" or
// "invalid range: failed to overlap".
struct RangeParse {
  bool ok = true;
  std::string error;
  std::vector<ByteRange> ranges;
};
RangeParse parseRange(std::string_view value, std::int64_t size);

// Plans the answer for `method` with request headers `req` for a file of
// `size` bytes modified at `mtime`. Sets Last-Modified, Accept-Ranges,
// Content-Length, Content-Range and the multipart Content-Type in `resp`
// (which already holds the caller's headers) and removes what the status
// forbids. `boundary` separates the parts of a multi-range answer.
ContentPlan planContent(std::string_view method, const http::fields& req, http::fields& resp,
                        const struct timespec& mtime, std::int64_t size, std::string_view boundary);

}  // namespace quorvane::files
