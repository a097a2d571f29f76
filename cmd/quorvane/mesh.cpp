// The `mesh` command: parses its options, then reports that a managed mesh
// is not available on this platform. The option values are never used.
#include <cstdint>

#include "cmd/quorvane/commands.hpp"
#include "internal/cli/flag_set.hpp"

namespace quorvane {

Result<void> mesh(const Invocation& inv) {
  if (!inv.defaultState) return std::unexpected(inv.defaultState.error());
  std::string state;
  std::string interface;
  std::int64_t port = 0;
  cli::FlagSet flags("mesh");
  flags.addString("state", *inv.defaultState,
                  "approved device identity (absolute path recommended with sudo)", &state);
  flags.addString("interface", "qzv0",
                  "new dedicated WireGuard interface; never reuses an existing interface",
                  &interface);
  flags.addInt("port", 51820, "WireGuard UDP listen port", &port);
  if (auto parsed = flags.parse(inv.args); !parsed) return parsed;
  return fail(
      "managed mesh currently supports Linux only; use config with the official WireGuard "
      "client on Windows");
}

}  // namespace quorvane
