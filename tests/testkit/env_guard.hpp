// Changes environment variables for the length of one test and puts them
// back afterwards, so that neither the machine's settings leak into a test
// nor one test's into the next.
//
// Each variable is saved the first time the guard changes it; the
// destructor restores every saved variable to its old value, or removes it
// when it had none. A change to TZ, and its restoration, takes effect at
// once (tzset), so local times follow it. Not thread-safe: the environment
// is the process's, so change it only while no other thread reads it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testkit {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets name to value, or removes it when value is null.
  void set(const char* name, const char* value);
  void unset(const char* name) { set(name, nullptr); }
  void unset(std::initializer_list<const char*> names);

  // Removes every proxy variable the agent's clients read (https_proxy,
  // all_proxy and no_proxy, in both cases).
  void clearProxies();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvane::testkit
