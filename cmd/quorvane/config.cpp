// `config`: writes a WireGuard configuration for this device and every
// currently approved peer, for import into a standard WireGuard client. The
// file holds the private key: it is created exclusively, owner-only, and
// never replaces anything.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "cmd/quorvane/shared_options.hpp"
#include "cmd/quorvane/wireguard_peers.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/sys_error.hpp"
#include "internal/controlplane/device.hpp"
#include "internal/wgconf/config.hpp"

namespace quorvane {

Result<void> config(const Invocation& inv) {
  auto parsed = parseSharedOptions(inv);
  if (!parsed) return std::unexpected(parsed.error());
  const SharedOptions& opts = *parsed;
  auto device = controlplane::loadApprovedDevice(opts.state, {"no device identity; enroll first", "invalid identity file"});
  if (!device) return std::unexpected(device.error());

  auto text = wgconf::wireGuardConfig(device->id.privateKey, device->mesh.address, wireGuardPeers(device->mesh.peers));
  if (!text) return std::unexpected(text.error());

  {
    // A close failure changes nothing for the user: the descriptor closes
    // with its owner.
    Fd fd(::open(opts.out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail("output exists or cannot be created; choose a new -out path");
    if (auto written = writeAll(fd.get(), text->view()); !written) return sysError("write", opts.out, written.error());
  }

  const std::string lines =
      "Wrote " + opts.out + " with " + std::to_string(device->mesh.peers.size()) +
      " approved peers. Import into the official WireGuard client. Do not share this file.\n"
      "Experimental static endpoints only. No automatic NAT traversal, relay, or automatic revocation "
      "enforcement of previously exported configs.\n";
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace quorvane
