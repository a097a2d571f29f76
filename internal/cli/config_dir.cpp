#include "internal/cli/config_dir.hpp"

#include <cstdlib>

#include "internal/cli/clean_path.hpp"

namespace quorvane::cli {

EnvLookup processEnv() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

Result<std::string> userConfigDir(const EnvLookup& env) {
  const char* xdg = env("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative value would put the credential file wherever the command
    // happens to run; the base directory convention requires an absolute one.
    if (*xdg != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = env("HOME");
  if (home == nullptr || *home == '\0') return fail("neither $XDG_CONFIG_HOME nor $HOME is defined");
  return std::string(home) + "/.config";
}

Result<std::string> defaultStatePath(const EnvLookup& env) {
  auto dir = userConfigDir(env);
  if (!dir) return std::unexpected(dir.error());
  return cleanPath(*dir + "/quorvane/device.json");
}

}  // namespace quorvane::cli
