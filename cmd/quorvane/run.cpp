// The dispatcher: checks the argument count, forms the default state path
// (or its error) and hands the invocation to the command named by the first word
// (compared exactly, case included) in the table below, which also makes
// the usage line.
#include "cmd/quorvane/run.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cmd/quorvane/shared_options.hpp"
#include "internal/cli/config_dir.hpp"

namespace quorvane {

namespace {

constexpr std::array kCommands{
    Command{"enroll", enroll, "redeem a one-time token and store this device's identity"},
    Command{"status", status, "prove the stored identity works and summarise the peers"},
    Command{"mesh", mesh, "managed WireGuard interface (not available on this platform)"},
    Command{"config", config, "write a WireGuard configuration for a standard client"},
    Command{"tunnel", runTunnel, "keep the local web application reachable through the gateway"},
    Command{"files-serve", fileServe, "share one directory with one approved peer over the mesh"},
    Command{"version", version, "print the version banner"},
};

std::string usageLine() {
  std::string line = "usage: quorvane";
  for (const Command& c : kCommands) line += (&c == kCommands.data() ? " " : " | ") + std::string(c.word);
  return line + " (use command -h for options)";
}

// Any word not in the table: its options are parsed as the shared set
// (so -h lists them) before it is refused.
Result<void> unknown(const Invocation& inv) {
  if (auto opts = parseSharedOptions(inv); !opts) return std::unexpected(opts.error());
  return fail("unknown command");
}

}  // namespace

Result<void> run(int argc, char** argv) {
  if (argc < 2) return fail(usageLine());
  const std::vector<std::string> args(argv + 2, argv + argc);
  // The state path only reads the environment; a failure is reported by
  // the commands that need it, so `version` answers whatever it holds.
  const Invocation inv{argv[1], args, cli::defaultStatePath(cli::processEnv())};
  const auto row = std::ranges::find(kCommands, inv.word, &Command::word);
  return (row == kCommands.end() ? unknown : row->handler)(inv);
}

}  // namespace quorvane
