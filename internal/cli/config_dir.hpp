// The per-user configuration directory and the default state path under it.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.hpp"

namespace quorvane::cli {

// Looks up an environment variable; returns nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The process environment (std::getenv).
EnvLookup processEnv();

// The per-user configuration directory on Linux: $XDG_CONFIG_HOME when it is
// set and non-empty, else $HOME followed by "/.config".
// On success returns the directory (not cleaned, not checked on disk).
// On failure returns "path in $XDG_CONFIG_HOME is relative" when that
// variable is set to a path not starting with '/', or "neither
// $XDG_CONFIG_HOME nor $HOME is defined" when both are unset or empty.
Result<std::string> userConfigDir(const EnvLookup& env);

// userConfigDir() joined with "quorvane" and "device.json", cleaned
// lexically (cleanPath). Fails as userConfigDir() does.
Result<std::string> defaultStatePath(const EnvLookup& env);

}  // namespace quorvane::cli
