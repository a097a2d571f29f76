// The commands the dispatcher hands off to. Each returns nothing or the one
// error sentence the entry prints.
#pragma once

#include <span>
#include <string>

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

// Values of the option set shared by `enroll`, `config` and unknown words.
struct SharedOptions {
  std::string state;     // -state
  std::string server;    // -server
  std::string name;      // -name
  std::string endpoint;  // -endpoint
  std::string out;       // -out
};

Result<void> enroll(const SharedOptions& opts);
Result<void> config(const SharedOptions& opts);
// Reads the identity at statePath and prints the one-line summary.
Result<void> status(const std::string& statePath);

// Handlers that parse their own options: args are the arguments after the
// command word; defaultState is the default state path.
Result<void> meshRun(std::span<const std::string> args, const std::string& defaultState);
Result<void> runTunnel(std::span<const std::string> args, const std::string& defaultState);
Result<void> fileServe(std::span<const std::string> args, const std::string& defaultState);

}  // namespace quorvane
