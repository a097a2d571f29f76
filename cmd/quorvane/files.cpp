// `files-serve`: shares one directory over the mesh address, port 8090,
// with exactly one approved peer device, checked against the control plane
// on every request, until Ctrl+C.
#include <memory>

#include "cmd/quorvane/commands.hpp"
#include "internal/cli/flag_set.hpp"
#include "internal/controlplane/device.hpp"
#include "internal/controlplane/transport.hpp"
#include "internal/files/serve.hpp"

namespace quorvane {

Result<void> fileServe(const Invocation& inv) {
  if (!inv.defaultState) return std::unexpected(inv.defaultState.error());
  std::string state, root, allowed;
  cli::FlagSet flags("files-serve");
  flags.addString("state", *inv.defaultState, "enrolled device identity", &state);
  flags.addString("root", "", "explicit directory to share (required)", &root);
  flags.addString("allow-device", "", "single approved peer device ID allowed to access this root (required)",
                  &allowed);
  if (auto parsed = flags.parse(inv.args); !parsed) return parsed;
  if (root.empty() || allowed.empty()) return fail("both -root and -allow-device are required");

  auto device = controlplane::loadApprovedDevice(state, kAgentIdentityWording);
  if (!device) return std::unexpected(device.error());
  const std::string& meshAddress = device->mesh.address;
  if (meshAddress.size() < 7 || !meshAddress.starts_with("10.203.")) return fail("unexpected mesh address");

  files::ServeSettings serve;
  serve.root = std::move(root);
  serve.address = meshAddress;
  // Each request asks the control plane's current peer list; the check
  // takes the credential over for the rest of the run.
  serve.check = [origin = device->id.server, credential = std::make_shared<const Secret>(std::move(device->id.credential)),
                 allowed](const std::string& host) {
    return controlplane::listsPeerAt(origin, *credential, allowed, host);
  };
  // A running call checks the transport's stop flag at least once a second.
  serve.stopChecks = [] { controlplane::Transport::shared().stop(); };
  return files::serveFiles(std::move(serve));
}

}  // namespace quorvane
