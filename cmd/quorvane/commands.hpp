// The commands the dispatcher hands off to, all of one shape: each takes
// the invocation and returns nothing or the one error sentence the entry
// prints.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/controlplane/device.hpp"

namespace quorvane {

// The placeholder default of -server: the service's public control-plane
// origin. Real deployments pass -server or use a build that sets it.
inline constexpr const char* kDefaultServer = "https://control.example.net";

// How `tunnel` and `files-serve` word a missing or unreadable identity and
// one that is no valid identity.
inline constexpr controlplane::IdentityWording kAgentIdentityWording{"enroll and approve this device first",
                                                                    "invalid device identity"};

struct Invocation {
  std::string word;                   // the command word as typed
  std::span<const std::string> args;  // the arguments after it
  // The default -state path, or why the environment names none. A command
  // that has options reports the error before parsing them.
  Result<std::string> defaultState;
};

using CommandHandler = Result<void> (*)(const Invocation&);

// One row of the dispatch table.
struct Command {
  std::string_view word;
  CommandHandler handler;
  std::string_view summary;  // one line, for readers of the table
};

Result<void> enroll(const Invocation& inv);
Result<void> status(const Invocation& inv);
Result<void> mesh(const Invocation& inv);
Result<void> config(const Invocation& inv);
Result<void> runTunnel(const Invocation& inv);
Result<void> fileServe(const Invocation& inv);
Result<void> version(const Invocation& inv);

}  // namespace quorvane
