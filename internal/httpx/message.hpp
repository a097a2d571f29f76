// The two HTTP/1.1 messages the tunnel handles in memory: a request going to
// the local application and the answer coming back. Bodies are held whole
// (they are bounded by the tunnel's limits), never streamed.
#pragma once

#include <string>

#include "internal/httpx/body.hpp"
#include "internal/httpx/header_set.hpp"

namespace quorvane::httpx {

struct Request {
  std::string method;   // as received, letter case kept
  std::string target;   // origin-form: escaped path ("" means "/"), then "?" and the raw query
  std::string host;     // the Host line's value
  HeaderSet headers;    // never holds Host; Content-Length, Transfer-Encoding
                        // and Trailer in it are ignored by the writer
  std::string body;
};

struct Response {
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  unsigned status = 0;    // three digits
  std::string reason;     // the text after the code on the status line
  HeaderSet headers;      // canonical names
  Body body;
};

}  // namespace quorvane::httpx
