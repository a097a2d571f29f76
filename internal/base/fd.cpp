/*
 * Closes owned descriptors and moves whole buffers through read and write; -1 marks an owner that
 * holds nothing, so each close first tests the sign.
 */
#include "internal/base/fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "internal/base/sys_error.hpp"

namespace quorvane {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Fd::close() {
  if (fd_ < 0) return {};
  // Never retried: on Linux the descriptor is gone whatever close returns,
  // and a retry could close a descriptor another thread has just opened.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return sysError("close", "", errno);
  return {};
}

std::expected<void, int> writeAll(int fd, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(ENOSPC);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, int> readAll(int fd, std::span<char> buf) {
  std::size_t used = 0;
  while (used < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Zero is end of data, so a count below buf.size() means the input ended; a full buffer leaves
    // open whether more follows.
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

}  // namespace quorvane
