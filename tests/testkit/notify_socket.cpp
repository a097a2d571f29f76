/*
 * Binds a Unix datagram socket in a temporary folder and returns one datagram for each successful
 * next(), or nothing on timeout or error.
 */
#include "tests/testkit/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace quorvane::testkit {

NotifySocket::NotifySocket() {
  const std::string p = path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a closing zero, which the zeroed address supplies. Returning
  // early leaves fd_ empty.
  if (p.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, p.data(), p.size());
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
  fd_ = std::move(fd);
}

NotifySocket::~NotifySocket() = default;

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds limit) {
  if (!fd_) return std::nullopt;
  pollfd pfd{fd_.get(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  // Longer datagrams are cut to this size.
  char buf[4096];
  const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace quorvane::testkit
