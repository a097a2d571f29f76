// File descriptors: one owner that closes each exactly once, and reading
// and writing whole buffers with one policy for the ways a system call may
// do less than asked.
//
// The policy: a call interrupted by a signal (EINTR) is repeated; a short
// read or write continues with the rest. Every round moves at least one
// byte or ends the loop, so none of these loops can spin. Failures come
// back as the errno value, for the caller to word with sysError() and the
// path it knows.
//
// Thread-safety: an Fd is a value owned by one thread at a time; the free
// functions have no state of their own.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <utility>

#include "internal/base/error.hpp"

namespace quorvane {

// An owned file descriptor: closed when the owner is destroyed or assigned
// another, unless given up with release(). Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the owner then holds none.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports a failure as "close: reason". A close that is
  // interrupted still releases the descriptor (Linux) and is no failure.
  // Afterwards the owner holds none.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Writes every byte of data to fd at its current offset. On failure returns
// the errno value; what was written until then stays written. A write that
// reports no progress on a non-empty buffer counts as ENOSPC.
std::expected<void, int> writeAll(int fd, std::span<const char> data);

// Reads from fd until the end of its data or until buf is full, whichever
// comes first: the size of buf is the bound. Returns the number of bytes
// read, or the errno value of a failed read.
std::expected<std::size_t, int> readAll(int fd, std::span<char> buf);

}  // namespace quorvane
