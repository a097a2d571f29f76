// `status`: proves the stored credential works by fetching the approved
// peer list, and prints a one-line summary.
#include <cstdio>
#include <string>

#include "cmd/quorvane/commands.hpp"
#include "internal/base/visible.hpp"
#include "internal/controlplane/answers.hpp"
#include "internal/controlplane/call.hpp"
#include "internal/controlplane/identity.hpp"
#include "internal/controlplane/wipe.hpp"

namespace quorvane {

Result<void> status(const std::string& statePath) {
  auto id = controlplane::readIdentity(statePath);
  if (!id) return std::unexpected(id.error().error);  // read or decode error, unchanged
  controlplane::WipeOnExit wipeCredential(id->Credential);
  controlplane::WipeOnExit wipeKey(id->PrivateKey);

  controlplane::meshSnapshot mesh;
  if (auto called = controlplane::call(id->Server, "/api/agent/peers", id->Credential, nullptr, mesh); !called)
    return called;

  // The address comes from the network and the ID from a file anyone may
  // have edited: both reach the terminal with control characters visible.
  const std::string line = "Approved device " + visible(id->ID) + " at " + visible(mesh.Address) + "; " +
                           std::to_string(mesh.Peers.size()) +
                           " approved peers. Authenticated control-plane contact succeeded; mesh "
                           "connectivity is not implied.\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace quorvane
