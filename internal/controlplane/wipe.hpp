// Overwrites secret bytes (tokens, credentials, private keys) before their
// buffer is released, so they do not linger in freed memory.
#pragma once

#include <string>

namespace quorvane::controlplane {

void wipe(std::string& secret);
void wipe(void* data, std::size_t size);

// Wipes the string it guards when the scope ends, on every way out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  ~WipeOnExit() { wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

}  // namespace quorvane::controlplane
