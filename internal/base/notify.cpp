#include "internal/base/notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace quorvane {

void notifyReady() { (void)::sd_notify(0, "READY=1"); }

void notifyStatus(std::string_view text) {
  std::string message = "STATUS=";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    message += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  (void)::sd_notify(0, message.c_str());
}

}  // namespace quorvane
