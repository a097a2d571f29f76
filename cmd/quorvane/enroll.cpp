// `enroll`: creates the device's WireGuard key pair, redeems the one-time
// token read from standard input at the control plane, and stores the
// resulting identity in a new private file. Nothing is written to disk
// before the control plane has accepted the enrollment; the private key
// never leaves the machine.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <boost/json/object.hpp>

#include "cmd/quorvane/commands.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/secret.hpp"
#include "internal/base/sys_error.hpp"
#include "internal/base/utf8.hpp"
#include "internal/base/visible.hpp"
#include "internal/controlplane/answers.hpp"
#include "internal/controlplane/call.hpp"
#include "internal/controlplane/identity.hpp"
#include "internal/wgconf/keys.hpp"

namespace quorvane {
namespace {

constexpr std::size_t kTokenInputLimit = 512;
constexpr std::size_t kTokenLength = 43;

// Standard input until its end or kTokenInputLimit bytes; a line break
// does not end it.
Result<Secret> readTokenInput() {
  Secret input;
  input.resize(kTokenInputLimit);
  auto read = readAll(STDIN_FILENO, std::span<char>(input.data(), input.size()));
  if (!read) return sysError("read", "/dev/stdin", read.error());
  input.resize(*read);
  return input;
}

}  // namespace

Result<void> enroll(const SharedOptions& opts) {
  // Refuse to overwrite: continue only when nothing exists at the path
  // (following symbolic links; a missing parent directory counts as nothing).
  struct stat st{};
  if (::stat(opts.state.c_str(), &st) == 0 || errno != ENOENT)
    return fail("state file already exists or is inaccessible; enrollment will not overwrite it");

  std::fputs("Paste the one-time enrollment token (input is read from stdin): ", stderr);
  std::fflush(stderr);
  auto input = readTokenInput();
  if (!input) return std::unexpected(input.error());
  const Secret token(utf8::trimSpace(input->view()));
  if (token.size() != kTokenLength) return fail("expected a one-time enrollment token");

  auto keys = wgconf::generateKeyPair();
  if (!keys) return std::unexpected(keys.error());

  const boost::json::value body = boost::json::object{
      {"endpoint", opts.endpoint}, {"name", opts.name}, {"public_key", keys->publicKey}};
  controlplane::enrollAnswer answer;
  if (auto called = controlplane::call(opts.server, "/api/enroll", token, &body, answer); !called)
    return called;

  // Nothing with control characters goes into the identity: its texts are
  // shown on terminals and sent in headers by every later command.
  if (!isVisible(opts.server) || !isVisible(answer.ID) || !isVisible(answer.Credential.view()) ||
      !isVisible(answer.Address))
    return fail("the control plane's enrollment answer holds control characters; nothing was stored");

  const controlplane::identity id{opts.server, answer.ID, std::move(answer.Credential), std::move(keys->privateKey),
                                  answer.Address};
  if (auto written = controlplane::writeIdentity(opts.state, id); !written) return written;

  const std::string line =
      "Enrolled pending approval. Approve the device in your dashboard. Private address: " + visible(id.Address) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace quorvane
