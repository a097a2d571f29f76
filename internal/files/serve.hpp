// One run of the file server as `files-serve` runs it: the handler on the
// share root with the peer check, the listener, the I/O threads, the
// blocking-call pool, the interrupt and the shutdown.
//
// Process-wide effects: SIGPIPE is ignored from the start (downloads go
// out through sendfile(2), which cannot ask for MSG_NOSIGNAL); the first
// SIGINT shuts the server down gracefully and restores SIGINT's default
// action, so a second one ends the process at once. When a peer check
// ignores the stop at the end, the process leaves with std::_Exit (the
// error, if any, written to standard error first), since waiting could
// take a check's whole time limit.
//
// Thread-safety: serveFiles blocks the calling thread for the whole run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/files/peer_authorizer.hpp"

namespace quorvane::files {

// I/O threads, including the caller's.
inline constexpr int kIoThreads = 4;
// Threads that carry the blocking peer checks, and how many checks may be
// queued or running at once: a request beyond that is refused at once, as
// when the control plane cannot be reached.
inline constexpr std::size_t kCallThreads = 8;
inline constexpr std::size_t kCallQueueLimit = 32;
// How long the end of the run waits for checks told to stop.
inline constexpr std::chrono::milliseconds kCallDrainLimit{2000};

struct ServeSettings {
  std::string root;           // the directory to share
  std::string address;        // the literal IP address to listen on
  std::uint16_t port = 8090;  // 0 picks a free port
  PeerCheck check;            // decides each request's sender
  // Makes checks that are running end within about a second; called at
  // the interrupt and at the end of the run. May be empty.
  std::function<void()> stopChecks;
  // Called once the listener is open, with its port. May be empty.
  std::function<void(std::uint16_t port)> listening;
  // Leaves the process at once with `status` when a check ignored the
  // stop at the end. Empty: std::_Exit. A test's own must not return.
  std::function<void(int status)> leaveNow;
};

// Prints the sharing banner to standard output, listens, reports ready to
// a service manager, and serves until SIGINT (success) or until the
// listener fails (its error). Errors: the share root cannot be opened,
// "listen tcp ADDR:PORT: reason".
Result<void> serveFiles(ServeSettings settings);

}  // namespace quorvane::files
