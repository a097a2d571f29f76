// The one HTTP/1.1 request a tunnel stream carries, read from bytes pushed
// in as they arrive and judged before it is forwarded.
//
// At most kStreamReadLimit bytes of a stream are looked at; past them the
// stream reads as ended. A head that is malformed, of another HTTP version,
// with a transfer coding other than plain "chunked", or with a target that
// cannot be forwarded ends the stream without an answer (silent). CONNECT,
// an Upgrade header, header lines over kRequestHeaderSizeLimit, a length or
// a body over kRequestBodyLimit, or a body that ends early gets the failure
// answer (failure). Otherwise the request is ready to forward.
#pragma once

#include <cstddef>
#include <span>

#include <boost/beast/core/flat_buffer.hpp>

#include "internal/httpx/head_parser.hpp"
#include "internal/httpx/message.hpp"
#include "internal/tunnel/local_target.hpp"

namespace quorvane::tunnel {

// Bytes read from one stream in all: request line, header lines and body.
inline constexpr std::size_t kStreamReadLimit = 2162688;
// Sum of the lengths of header names (each once) and all their values.
inline constexpr std::size_t kRequestHeaderSizeLimit = 32768;
inline constexpr std::size_t kRequestBodyLimit = 2097152;

class RequestReader {
 public:
  enum class Outcome { needMore, silent, failure, ready };

  RequestReader();

  // Takes the stream's next bytes. Returns needMore until the request is
  // judged; after that every call returns the same outcome and takes no
  // byte. `used` is how many of `bytes` became part of what was read (the
  // rest lies past the request or past the read limit).
  Outcome feed(std::span<const std::byte> bytes, std::size_t& used);
  // The stream ended: the request is judged with what was read.
  Outcome end();
  // The stream failed or its time ran out: silent while the head is
  // incomplete, failure once the head was accepted.
  Outcome abandon();
  Outcome outcome() const { return outcome_; }

  // The request to forward to `target`: hop-by-hop headers, Host, Expect,
  // Transfer-Encoding and Trailer removed. REQUIRES: outcome() is ready;
  // once only.
  httpx::Request take(const LocalTarget& target);

 private:
  Outcome run();
  Outcome judgeHead();

  boost::beast::flat_buffer buffer_;
  std::size_t total_ = 0;
  httpx::HeadParser<true> parser_;
  bool inBody_ = false;  // the head was accepted; the body is being read
  httpx::Request request_;
  Outcome outcome_ = Outcome::needMore;
};

}  // namespace quorvane::tunnel
