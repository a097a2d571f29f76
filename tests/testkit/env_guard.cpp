/*
 * Every change and every restoration goes through put(), which keeps the C library's time zone in
 * step with TZ. The saved list holds one entry per name, made before that name's first change.
 */
#include "tests/testkit/env_guard.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <ranges>
#include <string_view>

namespace quorvane::testkit {
namespace {

void put(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
  if (std::string_view(name) == "TZ") ::tzset();
}

}  // namespace

EnvGuard::~EnvGuard() {
  for (auto& [name, value] : std::views::reverse(saved_)) put(name.c_str(), value ? value->c_str() : nullptr);
}

void EnvGuard::set(const char* name, const char* value) {
  const bool known = std::ranges::any_of(saved_, [name](const auto& s) { return s.first == name; });
  if (!known) {
    const char* old = std::getenv(name);
    // Copied before put() runs, since setenv may invalidate getenv's pointer. A variable that was
    // empty is saved as an empty string, not nullopt, so it returns empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  put(name, value);
}

void EnvGuard::unset(std::initializer_list<const char*> names) {
  for (const char* name : names) unset(name);
}

void EnvGuard::clearProxies() {
  unset({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
}

}  // namespace quorvane::testkit
