/*
 * Pins down which share paths valid() accepts, as a pure string check that needs no files or
 * server. One test runs a table of segment and character rules, the other walks the edge of the
 * length limit.
 */
#include "internal/files/share_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::files {
namespace {

TEST(SharePath, LexicalRules) {
  using namespace std::string_literals;
  // The row with a NUL needs its s suffix: a plain literal would end at the NUL and test the valid
  // path "a".
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {".", true},         {"./", false},        {"./a", false},      {"a/.", false},
      {"a/./b", false},    {"..", false},        {"a/..", false},     {"a/../b", false},
      {"../a", false},     {"...", true},        {"..a", true},       {"", false},
      {"/", false},        {"/a", false},        {"a/", false},       {"a//b", false},
      {"a\\b", false},     {"C:x", false},       {"a:stream", false}, {"a\0b"s, false},
      {"a\rb", false},     {"a\nb", false},      {".qzv", true},      {"x.qzv-1", true},
      {".qzv-", false},    {".qzv-abc", false},  {"dir/.qzv-abc", false}, {".qzv-abc/inner", false},
      {".QZV-abc", true},  {"a b+c", true},      {"caf\xc3\xa9", true}, {"\xff\xfe", true},
      {"a*?<>|\"%~", true}, {".hidden/x", true}, {"a/b/c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.path), c.ok) << "path: " << c.path;
}

TEST(SharePath, LengthLimitCountsBytes) {
  // 1024 bytes of valid segments pass, 1025 bytes never do.
  std::string seg(99, 'a');
  std::string p;
  while (p.size() + 100 <= 1024) p += (p.empty() ? "" : "/") + seg;
  // The loop stops at 999 bytes (ten segments of 99 and nine slashes), so a slash and 24 letters
  // make exactly 1024.
  p += "/" + std::string(1024 - p.size() - 1, 'b');
  ASSERT_EQ(p.size(), 1024u);
  EXPECT_TRUE(valid(p));
  EXPECT_FALSE(valid(p + "c"));
  EXPECT_FALSE(valid(std::string(1025, 'x')));
  // Multi-byte characters count by byte.
  std::string e;
  while (e.size() < 1024) e += "\xc3\xa9";
  // 512 two-byte characters fill the limit exactly; one more byte makes 1025 and fails.
  EXPECT_TRUE(valid(e.substr(0, 1024)));
  EXPECT_FALSE(valid(e + "x"));
}

}  // namespace
}  // namespace quorvane::files
