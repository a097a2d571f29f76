// A transaction: one request and its answer on a connection, as the file
// request handler sees it. The HTTP server implements it over a TCP
// connection; the handler never touches the socket itself.
//
// Not thread-safe: used by one coroutine at a time, on the connection's
// executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "internal/base/error.hpp"

namespace quorvane::files {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Appends bytes to an open file. Every few MiB it starts the writeback of
// what it wrote (without waiting for it), so that the disk works while the
// rest arrives and the final fsync finds little left to do.
class FileSink {
 public:
  explicit FileSink(int fd);
  // Writes all of data; on failure returns "write: reason".
  Result<void> write(std::span<const char> data);
  std::int64_t count() const { return count_; }

 private:
  int fd_;
  std::int64_t base_;  // the file offset of the first byte; -1 when unknown
  std::int64_t count_ = 0;
  std::int64_t started_ = 0;  // bytes whose writeback was started
};

class Transaction {
 public:
  virtual ~Transaction() = default;

  // The request line and headers as received.
  virtual const http::request_header<>& head() const = 0;
  // The peer's address as "host:port" ("[host]:port" for IPv6).
  virtual const std::string& remoteAddress() const = 0;
  // The value of Content-Length; -1 when the body uses chunked coding; 0
  // when the request has neither.
  virtual std::int64_t declaredLength() const = 0;
  // True when the client has reset the connection while its request is
  // still being decided (for instance while an authorization waits for a
  // slow outside service), so that work done only for it can be dropped.
  // The end of the client's sending side is not its departure: it may
  // still wait for the answer. Never blocks; a transaction that cannot
  // tell says false.
  virtual bool clientGone() const { return false; }

  // Copies up to buf.size() body bytes into buf. Returns the count, or 0
  // at the end of the body. Fails when the client breaks off, sends a
  // malformed body, or the request time runs out.
  virtual asio::awaitable<Result<std::size_t>> readBody(std::span<char> buf) = 0;

  // Stores the whole request body in the open file `fd` (at its current
  // offset) and returns the number of bytes stored. Fails like readBody,
  // when writing the file fails, or when the body is longer than `limit`
  // (what was stored up to then stays in the file). Call it instead of
  // readBody, not after it. This default copies through readBody; the
  // HTTP server reads a body of known length straight from the connection
  // into the file.
  virtual asio::awaitable<Result<std::int64_t>> copyBodyTo(int fd, std::int64_t limit);

  // Writes the status line and headers. The header must carry the body's
  // Content-Length (statuses without a body excepted). Call once.
  virtual asio::awaitable<Result<void>> writeHead(http::response_header<>& h) = 0;
  // Writes body bytes after writeHead.
  virtual asio::awaitable<Result<void>> writeBody(std::string_view data) = 0;
  // Writes `length` bytes of the open file `fd` from `offset` after
  // writeHead, without copying them through user memory where possible.
  virtual asio::awaitable<Result<void>> sendFile(int fd, std::int64_t offset, std::int64_t length) = 0;
};

}  // namespace quorvane::files
