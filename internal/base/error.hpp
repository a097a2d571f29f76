// The one error value of the program. Every fallible function returns
// Result<T>; the message is the English sentence a user may see, the kind
// lets callers tell end-of-data, time-outs and cancellation apart without
// comparing texts. Library exceptions never cross a module edge: they are
// caught there and turned into an Error.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quorvane {

enum class ErrorKind {
  other,      // any failure; the message says what
  endOfData,  // the peer ended the data where more was expected
  timeout,    // a deadline passed
  canceled,   // the operation was cancelled by its owner
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;

  bool isTimeout() const { return kind == ErrorKind::timeout; }
};

template <class T>
using Result = std::expected<T, Error>;

// fail("text") reads as `return fail(...)` in any function returning Result<T>.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

}  // namespace quorvane
