/*
 * Path cleaning is checked as pure text work, and the configuration directory and default state
 * path are checked against an environment supplied by a map. The two lookups share their errors
 * but not their spelling: the directory comes back as the environment gave it, while the state
 * path built below it is normalised.
 */
#include "internal/cli/config_dir.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/cli/clean_path.hpp"

namespace quorvane::cli {
namespace {

// A ".." cancels the name before it. In "a/b/../../.." two of them use up b and a, and the third
// has nothing left to cancel, so a relative path keeps it as "..". At the root it is dropped
// instead, as "/a/../.." gives "/".
TEST(CleanPath, NormalisesLexically) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"//a//b//c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/b/../../..", ".."},
      {"../../a/../b", "../../b"},
      {"a/../b/..", "."},
      {"./a", "a"},
      {"..a/b..", "..a/b.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

// An empty variable counts as unset, so an empty XDG_CONFIG_HOME falls through to HOME. A relative
// one is an error even when HOME is usable.
TEST(ConfigDir, PrefersXdgThenHomeAndCleansTheStatePath) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string dir;    // expected directory, empty when an error is expected
    std::string state;  // expected default state path
    std::string error = "";
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg",
       "/x/cfg/quorvane/device.json"},
      {{{"XDG_CONFIG_HOME", "/x//a/../cfg/"}}, "/x//a/../cfg/", "/x/cfg/quorvane/device.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config",
       "/home/u/.config/quorvane/device.json"},
      {{{"HOME", "/home/u/"}}, "/home/u//.config", "/home/u/.config/quorvane/device.json"},
      {{{"HOME", "/"}}, "//.config", "/.config/quorvane/device.json"},
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, "", "",
       "path in $XDG_CONFIG_HOME is relative"},
      {{{"XDG_CONFIG_HOME", "./cfg"}}, "", "", "path in $XDG_CONFIG_HOME is relative"},
      {{}, "", "", "neither $XDG_CONFIG_HOME nor $HOME is defined"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", ""}}, "", "",
       "neither $XDG_CONFIG_HOME nor $HOME is defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + c.error);
    // Null stands for an unset variable, distinct from one set to "". The pointer stays good
    // because c.env outlives both lookups.
    EnvLookup env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto dir = userConfigDir(env);
    auto state = defaultStatePath(env);
    if (c.error.empty()) {
      ASSERT_TRUE(dir.has_value()) << dir.error().message;
      ASSERT_TRUE(state.has_value()) << state.error().message;
      EXPECT_EQ(*dir, c.dir);
      EXPECT_EQ(*state, c.state);
    } else {
      ASSERT_FALSE(dir.has_value());
      ASSERT_FALSE(state.has_value());
      EXPECT_EQ(dir.error().message, c.error);
      EXPECT_EQ(state.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace quorvane::cli
