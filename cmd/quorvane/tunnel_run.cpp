#include "cmd/quorvane/commands.hpp"

namespace quorvane {

// Replaced by the tunnel command and its reconnect loop.
Result<void> runTunnel(std::span<const std::string>, const std::string&) {
  return fail("tunnel is not available in this build");
}

}  // namespace quorvane
