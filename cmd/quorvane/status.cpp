// `status`: proves the stored credential works by fetching the approved
// peer list, and prints a one-line summary.
#include <cstdio>
#include <string>

#include "cmd/quorvane/commands.hpp"
#include "internal/base/visible.hpp"
#include "internal/controlplane/device.hpp"

namespace quorvane {

Result<void> status(const Invocation& inv) {
  if (!inv.defaultState) return std::unexpected(inv.defaultState.error());
  // A read or decode failure is shown as it is.
  auto device = controlplane::loadApprovedDevice(*inv.defaultState, {});
  if (!device) return std::unexpected(device.error());

  // The address comes from the network and the ID from a file anyone may
  // have edited: both reach the terminal with control characters visible.
  const std::string line = "Approved device " + visible(device->id.id) + " at " + visible(device->mesh.address) +
                           "; " + std::to_string(device->mesh.peers.size()) +
                           " approved peers. Authenticated control-plane contact succeeded; mesh "
                           "connectivity is not implied.\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace quorvane
