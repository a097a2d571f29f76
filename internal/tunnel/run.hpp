// One run of the tunnel agent, from the loop's start to its end: the
// event loop and its thread, the interrupt, the reconnect loop of
// sessions, the reports to a service manager, and the unwind after the
// interrupt.
//
// Thread-safety: runAgent blocks the calling thread for the whole run; the
// run's work happens on that thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/secret.hpp"
#include "internal/tunnel/local_target.hpp"
#include "internal/tunnel/session.hpp"

namespace quorvane::tunnel {

// How long what is still unwinding after an interrupt may take before the
// run ends without it.
inline constexpr std::chrono::milliseconds kUnwindLimit{500};

struct RunSettings {
  std::string tunnelId;
  std::string server;   // the identity's control-plane origin
  Secret credential;    // the identity's bearer; each session gets a copy
  LocalTarget target;   // the local application
  // Receives the connection banner and each disconnect line, without a line
  // break. Empty: each goes to standard error with a line break.
  std::function<void(std::string_view)> print;
  // The sessions' knobs; its `announce` is replaced by the run's own.
  SessionSettings session;
};

// Runs sessions until the first SIGINT, which ends the agent context;
// leaving the run restores the default action of SIGINT. Under a service
// manager the run reports ready with the first connection and keeps its
// status line current. Returns success after the interrupt, or the error
// of making the local application's transport (before anything ran).
Result<void> runAgent(RunSettings settings);

}  // namespace quorvane::tunnel
