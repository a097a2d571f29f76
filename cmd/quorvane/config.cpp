// `config`: writes a WireGuard configuration for this device and every
// currently approved peer, for import into a standard WireGuard client. The
// file holds the private key: it is created exclusively, owner-only, and
// never replaces anything.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "cmd/quorvane/commands.hpp"
#include "internal/controlplane/answers.hpp"
#include "internal/controlplane/call.hpp"
#include "internal/controlplane/identity.hpp"
#include "internal/controlplane/sys_error.hpp"
#include "internal/controlplane/wipe.hpp"
#include "internal/controlplane/wireguard_config.hpp"

namespace quorvane {

Result<void> config(const SharedOptions& opts) {
  auto id = controlplane::readIdentity(opts.state);
  if (!id) {
    return fail(id.error().stage == controlplane::IdentityError::Stage::read ? "no device identity; enroll first"
                                                                            : "invalid identity file");
  }
  controlplane::WipeOnExit wipeCredential(id->Credential);
  controlplane::WipeOnExit wipeKey(id->PrivateKey);

  controlplane::meshSnapshot mesh;
  if (auto called = controlplane::call(id->Server, "/api/agent/peers", id->Credential, nullptr, mesh); !called)
    return called;

  auto built = controlplane::wireGuardConfig(id->PrivateKey, mesh);
  if (!built) return std::unexpected(built.error());
  std::string text = std::move(*built);
  controlplane::WipeOnExit wipeText(text);

  const int fd = ::open(opts.out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("output exists or cannot be created; choose a new -out path");
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);  // a close failure changes nothing for the user
  if (n < 0) return controlplane::sysError("write", opts.out, err);
  if (static_cast<std::size_t>(n) != text.size()) return controlplane::sysError("write", opts.out, ENOSPC);

  const std::string lines =
      "Wrote " + opts.out + " with " + std::to_string(mesh.Peers.size()) +
      " approved peers. Import into the official WireGuard client. Do not share this file.\n"
      "Experimental static endpoints only. No automatic NAT traversal, relay, or automatic revocation "
      "enforcement of previously exported configs.\n";
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace quorvane
