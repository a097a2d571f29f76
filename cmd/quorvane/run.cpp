// The dispatcher: checks the argument count, answers `version` before
// anything can fail, forms the default state path and hands the arguments
// to the command named by the first word (compared exactly, case included).
#include "cmd/quorvane/run.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/quorvane/commands.hpp"
#include "internal/cli/config_dir.hpp"
#include "internal/cli/flag_set.hpp"

namespace quorvane {

namespace {

constexpr const char* kUsageLine =
    "usage: quorvane enroll | status | mesh | config | tunnel | files-serve | version (use "
    "command -h for options)";

// QUORVANE_VERSION is the project version from the build ("0.5.0").
// U+2014 EM DASH spelled as its UTF-8 bytes.
constexpr const char* kVersionBanner =
    "Quorvane " QUORVANE_VERSION " experimental \xE2\x80\x94 managed Linux WireGuard and HTTP "
    "tunnel gateway; no mesh NAT traversal or mesh relay\n";

// The set shared by `config`, `enroll` and any unrecognised word, named after
// the word as typed. Each command reads only the values it needs.
void addSharedOptions(cli::FlagSet& flags, SharedOptions& opts, const std::string& defaultState) {
  flags.addString("state", defaultState, "local credential file (private; do not share)",
                  &opts.state);
  flags.addString("server", kDefaultServer, "control-plane origin", &opts.server);
  flags.addString("name", "my-device", "device name", &opts.name);
  flags.addString("endpoint", "", "optional reachable WireGuard IP:port", &opts.endpoint);
  flags.addString("out", "quorvane.conf", "WireGuard config output; contains private key",
                  &opts.out);
}

}  // namespace

Result<void> run(int argc, char** argv) {
  if (argc < 2) return fail(kUsageLine);
  const std::string word = argv[1];
  if (word == "version") {
    std::fputs(kVersionBanner, stdout);
    std::fflush(stdout);
    return {};
  }

  auto defaultState = cli::defaultStatePath(cli::processEnv());
  if (!defaultState) return std::unexpected(defaultState.error());

  const std::vector<std::string> args(argv + 2, argv + argc);
  if (word == "mesh") return meshRun(args, *defaultState);
  if (word == "status") return status(*defaultState);
  if (word == "tunnel") return runTunnel(args, *defaultState);
  if (word == "files-serve") return fileServe(args, *defaultState);

  SharedOptions opts;
  cli::FlagSet flags(word);
  addSharedOptions(flags, opts, *defaultState);
  if (auto parsed = flags.parse(args); !parsed) return parsed;
  if (word == "config") return config(opts);
  if (word == "enroll") return enroll(opts);
  return fail("unknown command");
}

}  // namespace quorvane
