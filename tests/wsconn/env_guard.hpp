// Saves the proxy variables, clears them for the test and restores them
// afterwards, so that neither the machine's settings leak into a test nor a
// test's into the next.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::wsconn {

class ProxyEnvGuard {
 public:
  ProxyEnvGuard() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~ProxyEnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ProxyEnvGuard(const ProxyEnvGuard&) = delete;
  ProxyEnvGuard& operator=(const ProxyEnvGuard&) = delete;

  // Sets name to value, or removes it when value is null.
  static void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvane::wsconn
