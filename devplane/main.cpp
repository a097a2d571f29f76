// quorvane-devplane: the local stand-in for the control plane, for tests and
// demos on one machine.
//
//   quorvane-devplane -dir DIR [-listen ADDR] [-port N] [-admin-port N]
//                     [-public-port N] [-state FILE]
//
// Options follow the agent's own syntax (the same parser). Prints
// "api https://ADDR:PORT", "admin http://127.0.0.1:APORT",
// "public http://127.0.0.1:PPORT" (the tunnel gateway's public port),
// "ca DIR/ca.pem" and "ready" once all listeners are bound, then serves until SIGINT or
// SIGTERM and exits 0. Start-up failures print one sentence on standard
// error and exit 1; usage errors (the parser's message and listing, or one
// sentence) exit 2, and -h prints the listing and exits 0.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "devplane/server.hpp"
#include "internal/cli/flag_set.hpp"

namespace {

constexpr const char* kHelpRequested = "flag: help requested";

int usageError(const std::string& message) {
  std::cerr << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, listen, state;
  std::int64_t port = 0, adminPort = 0, publicPort = 0;
  quorvane::cli::FlagSet flags("quorvane-devplane");
  flags.addString("dir", "", "directory for ca.pem, local.pem and local-key.pem (required)", &dir);
  flags.addString("listen", "127.0.0.1", "API listen address (an IP address)", &listen);
  flags.addInt("port", 0, "API port; 0 picks a free one", &port);
  flags.addInt("admin-port", 0, "admin port on 127.0.0.1; 0 picks a free one", &adminPort);
  flags.addInt("public-port", 0, "public tunnel port on 127.0.0.1; 0 picks a free one", &publicPort);
  flags.addString("state", "", "file keeping the inventory and certificates across restarts", &state);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto parsed = flags.parse(args); !parsed) return parsed.error().message == kHelpRequested ? 0 : 2;
  if (!flags.remaining().empty()) return usageError("unexpected argument " + flags.remaining().front() + ".");
  if (dir.empty()) return usageError("-dir is required.");
  if (port < 0 || port > 65535) return usageError("-port must be a number from 0 to 65535.");
  if (adminPort < 0 || adminPort > 65535) return usageError("-admin-port must be a number from 0 to 65535.");
  if (publicPort < 0 || publicPort > 65535) return usageError("-public-port must be a number from 0 to 65535.");

  quorvane::devplane::ServerConfig config;
  config.dir = dir;
  config.listen = listen;
  config.port = static_cast<std::uint16_t>(port);
  config.adminPort = static_cast<std::uint16_t>(adminPort);
  config.publicPort = static_cast<std::uint16_t>(publicPort);
  config.stateFile = state;
  auto server = quorvane::devplane::Server::start(config);
  if (!server) {
    std::cerr << server.error().message << "\n";
    return 1;
  }
  std::cout << "api " << (*server)->apiOrigin() << std::endl;
  std::cout << "admin http://127.0.0.1:" << (*server)->adminPort() << std::endl;
  std::cout << "public http://127.0.0.1:" << (*server)->publicPort() << std::endl;
  std::cout << "ca " << (*server)->caFile().string() << std::endl;
  std::cout << "ready" << std::endl;
  (*server)->run();
  return 0;
}
