// `tunnel`: keeps this device's web application reachable through the
// service's gateway until Ctrl+C. Start-up problems are reported; once the
// loop runs, only the connection banner and the disconnect lines appear.
#include "cmd/quorvane/allocator.hpp"
#include "cmd/quorvane/commands.hpp"
#include "internal/cli/flag_set.hpp"
#include "internal/controlplane/device.hpp"
#include "internal/tunnel/run.hpp"

namespace quorvane {

Result<void> runTunnel(const Invocation& inv) {
  if (!inv.defaultState) return std::unexpected(inv.defaultState.error());
  std::string state, tunnelId, local;
  cli::FlagSet flags("tunnel");
  flags.addString("state", *inv.defaultState, "enrolled device identity", &state);
  flags.addString("id", "", "tunnel ID from the dashboard", &tunnelId);
  flags.addString("local", "", "explicit loopback HTTP(S) application origin", &local);
  if (auto parsed = flags.parse(inv.args); !parsed) return parsed;
  if (tunnelId.empty() || local.empty()) return fail("-id and -local are required");

  auto target = tunnel::localTarget(local);
  if (!target) return std::unexpected(target.error());

  auto id = controlplane::loadIdentity(state, kAgentIdentityWording);
  if (!id) return std::unexpected(id.error());
  id->privateKey.clear();  // the tunnel never needs the key: gone now, not at exit

  settleAllocator();
  tunnel::RunSettings run;
  run.tunnelId = std::move(tunnelId);
  run.server = std::move(id->server);
  run.credential = std::move(id->credential);
  run.target = std::move(*target);
  return tunnel::runAgent(std::move(run));
}

}  // namespace quorvane
