// The option set shared by `config`, `enroll` and any unrecognised word.
#include "cmd/quorvane/shared_options.hpp"
#include "internal/cli/flag_set.hpp"

namespace quorvane {

Result<SharedOptions> parseSharedOptions(const Invocation& inv) {
  // Without a default path this fails before any parsing, so even an explicit -state in the
  // arguments does not get past it.
  if (!inv.defaultState) return std::unexpected(inv.defaultState.error());
  SharedOptions opts;
  cli::FlagSet flags(inv.word);
  flags.addString("state", *inv.defaultState, "local credential file (private; do not share)", &opts.state);
  flags.addString("server", kDefaultServer, "control-plane origin", &opts.server);
  flags.addString("name", "my-device", "device name", &opts.name);
  flags.addString("endpoint", "", "optional reachable WireGuard IP:port", &opts.endpoint);
  flags.addString("out", "quorvane.conf", "WireGuard config output; contains private key", &opts.out);
  // The flags registered above point into opts, so it must stay in place until parsing ends; on an
  // error the caller gets no partly filled options.
  if (auto parsed = flags.parse(inv.args); !parsed) return std::unexpected(parsed.error());
  return opts;
}

}  // namespace quorvane
