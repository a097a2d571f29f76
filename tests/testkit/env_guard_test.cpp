#include "tests/testkit/env_guard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quorvane::testkit {
namespace {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Each variable comes back as it was before the guard's first change, even
// when the guard changed it several times or removed it.
TEST(EnvGuard, RestoresEachVariableToItsValueBeforeTheFirstChange) {
  ::setenv("QZV_GUARD_SET", "before", 1);
  ::setenv("QZV_GUARD_GONE", "kept", 1);
  ::unsetenv("QZV_GUARD_NEW");
  {
    EnvGuard env;
    env.set("QZV_GUARD_SET", "one");
    env.set("QZV_GUARD_SET", "two");
    env.unset("QZV_GUARD_GONE");
    env.set("QZV_GUARD_NEW", "fresh");
    env.unset("QZV_GUARD_NEW");
    env.set("QZV_GUARD_NEW", "again");
    EXPECT_EQ(get("QZV_GUARD_SET"), "two");
    EXPECT_EQ(get("QZV_GUARD_GONE"), std::nullopt);
    EXPECT_EQ(get("QZV_GUARD_NEW"), "again");
  }
  EXPECT_EQ(get("QZV_GUARD_SET"), "before");
  EXPECT_EQ(get("QZV_GUARD_GONE"), "kept");
  EXPECT_EQ(get("QZV_GUARD_NEW"), std::nullopt);
  ::unsetenv("QZV_GUARD_SET");
  ::unsetenv("QZV_GUARD_GONE");
}

}  // namespace
}  // namespace quorvane::testkit
