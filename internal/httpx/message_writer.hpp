// The exact wire form of the tunnel's two outgoing messages: the request the
// local transport puts on a connection to the application, and the answer
// (or the fixed failure answer) written back on a tunnel stream.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/httpx/message.hpp"

namespace quorvane::httpx {

// The product token sent as User-Agent when a request has no such header.
inline constexpr std::string_view kDefaultUserAgent = "quorvane";

// Returns the bytes that precede the body of req on the wire: the request
// line "METHOD target HTTP/1.1", Host, User-Agent (the request's own first
// value; none when that value is empty; kDefaultUserAgent when the header is
// absent), the framing ("Content-Length: N" for a body of N > 0 bytes;
// nothing for an empty body of GET, HEAD, DELETE, OPTIONS, PROPFIND and
// SEARCH; "Transfer-Encoding: chunked" otherwise), every other header in
// ascending name order, one line per value, and the empty line. For the
// chunked case the terminating zero-length chunk is included, so the caller
// writes the result followed by req.body and nothing else.
std::string requestHead(const Request& req);

// The status code's usual reason text, used when an answer's status line
// carried none ("" for a code without one).
std::string_view defaultReason(unsigned status);

// Writes resp to stream as the answer to a request with method `method`:
// status line with resp's version, code and reason, "Connection: close",
// Content-Length first when the body is non-empty or the method is POST,
// PUT or PATCH, the remaining headers in ascending name order (never
// Content-Length, Transfer-Encoding or Trailer from the set; invalid names
// skipped; values cleaned), "Content-Length: 0" last for an empty body whose
// code allows one, the empty line and the body (none for HEAD).
// On success returns nothing; on failure returns the stream's write error.
asio::awaitable<Result<void>> writeAnswer(ByteStream& stream, const Response& resp,
                                          std::string_view method);

// The bytes writeAnswer writes before the body, and whether it writes the
// body after them: for a loop that sends them itself.
std::string answerHead(const Response& resp, std::string_view method);
bool answerCarriesBody(const Response& resp, std::string_view method);

// The failure answer below, whole.
const std::string& failureAnswer();

// Writes the failure answer: the same writer without a length, so exactly
// "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Type: text/plain"
// "\r\n\r\nLocal application request failed"; its end is the end of the stream.
asio::awaitable<Result<void>> writeFailureAnswer(ByteStream& stream);

}  // namespace quorvane::httpx
