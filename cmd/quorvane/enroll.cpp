// `enroll`: creates the device's WireGuard key pair, redeems the one-time
// token read from standard input at the control plane, and stores the
// resulting identity in a new private file. Nothing is written to disk
// before the control plane has accepted the enrollment; the private key
// never leaves the machine.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cmd/quorvane/shared_options.hpp"
#include "internal/base/visible.hpp"
#include "internal/controlplane/enroll.hpp"
#include "internal/wgconf/keys.hpp"

namespace quorvane {

Result<void> enroll(const Invocation& inv) {
  auto parsed = parseSharedOptions(inv);
  if (!parsed) return std::unexpected(parsed.error());
  const SharedOptions& opts = *parsed;
  // Refuse to overwrite: continue only when nothing exists at the path
  // (following symbolic links; a missing parent directory counts as nothing).
  struct stat st{};
  if (::stat(opts.state.c_str(), &st) == 0 || errno != ENOENT)
    return fail("state file already exists or is inaccessible; enrollment will not overwrite it");

  std::fputs("Paste the one-time enrollment token (input is read from stdin): ", stderr);
  std::fflush(stderr);
  auto token = controlplane::readEnrollmentToken();
  if (!token) return std::unexpected(token.error());

  auto keys = wgconf::generateKeyPair();
  if (!keys) return std::unexpected(keys.error());
  auto id = controlplane::enrollDevice({opts.server, opts.name, opts.endpoint, keys->publicKey}, *token,
                                       std::move(keys->privateKey));
  if (!id) return std::unexpected(id.error());
  if (auto written = controlplane::writeIdentity(opts.state, *id); !written) return written;

  const std::string line =
      "Enrolled pending approval. Approve the device in your dashboard. Private address: " + visible(id->address) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace quorvane
