#include "internal/base/notify.hpp"

#include <cstdlib>
#include <string>

#include <systemd/sd-daemon.h>

#include "internal/base/runtime_library.hpp"

namespace quorvane {

namespace {

// libsystemd (and the compression and crypto libraries it pulls in) is
// loaded only when there is a service manager to report to: a command run
// by hand or by a script, where NOTIFY_SOCKET is unset and sd_notify would
// do nothing, does not pay for loading it at start-up.
void send(const char* message) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  static const auto notify =
      RuntimeLibrary::open("libsystemd.so.0").symbol<decltype(&::sd_notify)>("sd_notify");
  if (notify != nullptr) (void)notify(0, message);
}

}  // namespace

void notifyReady() { send("READY=1"); }

void notifyStatus(std::string_view text) {
  std::string message = "STATUS=";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    message += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  send(message.c_str());
}

}  // namespace quorvane
