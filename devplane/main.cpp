// quorvane-devplane: the local stand-in for the control plane, for tests and
// demos on one machine.
//
//   quorvane-devplane -dir DIR [-listen ADDR] [-port N] [-admin-port N]
//
// Prints "api https://ADDR:PORT", "admin http://127.0.0.1:APORT",
// "ca DIR/ca.pem" and "ready" once both listeners are bound, then serves
// until SIGINT or SIGTERM and exits 0. Start-up failures print one sentence
// on standard error and exit 1; usage errors exit 2.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "devplane/server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quorvane-devplane -dir DIR [-listen ADDR] [-port N] [-admin-port N]\n";

bool parsePort(std::string_view text, std::uint16_t& out) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

int usageError(const std::string& message) {
  std::cerr << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::devplane::ServerConfig config;
  bool haveDir = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (!arg.starts_with("-") || arg.size() < 2) return usageError("unexpected argument " + std::string(arg) + ".");
    arg.remove_prefix(1);
    std::string name(arg.substr(0, arg.find('='))), value;
    if (name == "h" || name == "help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg.find('=') != std::string_view::npos) {
      value = std::string(arg.substr(arg.find('=') + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usageError("option -" + name + " needs a value.");
    }
    if (name == "dir") {
      config.dir = value;
      haveDir = !value.empty();
    } else if (name == "listen") {
      config.listen = value;
    } else if (name == "port") {
      if (!parsePort(value, config.port)) return usageError("-port must be a number from 0 to 65535.");
    } else if (name == "admin-port") {
      if (!parsePort(value, config.adminPort)) return usageError("-admin-port must be a number from 0 to 65535.");
    } else {
      return usageError("unknown option -" + name + ".");
    }
  }
  if (!haveDir) return usageError("-dir is required.");

  auto server = quorvane::devplane::Server::start(config);
  if (!server) {
    std::cerr << server.error().message << "\n";
    return 1;
  }
  std::cout << "api " << (*server)->apiOrigin() << std::endl;
  std::cout << "admin http://127.0.0.1:" << (*server)->adminPort() << std::endl;
  std::cout << "ca " << (*server)->caFile().string() << std::endl;
  std::cout << "ready" << std::endl;
  (*server)->run();
  return 0;
}
