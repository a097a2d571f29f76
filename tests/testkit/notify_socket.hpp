// A stand-in for the service manager's notification socket: an AF_UNIX
// datagram socket in a private folder. Give a child env() and read what it
// reports with next().
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/fd.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane::testkit {

class NotifySocket {
 public:
  NotifySocket();  // binds; valid() tells whether that worked
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool valid() const { return static_cast<bool>(fd_); }
  std::string path() const { return (dir_ / "notify").string(); }
  // "NOTIFY_SOCKET=<path>", for a child's environment.
  std::string env() const { return "NOTIFY_SOCKET=" + path(); }
  // The next datagram, or nothing when none arrives within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit);

 private:
  TempDir dir_;
  Fd fd_;
};

}  // namespace quorvane::testkit
