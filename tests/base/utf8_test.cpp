#include "internal/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::utf8 {
namespace {

// Trimming cuts ASCII and Unicode white space from both ends and nothing
// else: not inside, not invisible characters that are not spaces, and not
// past a byte that is no valid UTF-8.
TEST(Utf8, TrimSpaceCutsWhiteSpaceFromBothEnds) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"nothing to cut", "abc", "abc"},
      {"empty", "", ""},
      {"only space", " \t\n\v\f\r", ""},
      {"ASCII both ends", "\r\n  tok en\t\n", "tok en"},
      {"NEL and no-break space", "\xc2\x85\xc2\xa0tok\xc2\xa0", "tok"},
      {"ideographic space, line separator", "\xe3\x80\x80tok\xe2\x80\xa8", "tok"},
      {"en quad to hair space", "\xe2\x80\x80\xe2\x80\x8atok", "tok"},
      {"ogham, narrow no-break, math space", "\xe1\x9a\x80\xe2\x80\xaftok\xe2\x81\x9f", "tok"},
      {"zero-width space is not white space", "\xe2\x80\x8btok\xe2\x80\x8b", "\xe2\x80\x8btok\xe2\x80\x8b"},
      {"byte-order mark is not white space", "\xef\xbb\xbftok", "\xef\xbb\xbftok"},
      {"invalid byte stops the cut", " \xff tok \xc2", "\xff tok \xc2"},
      {"cut sequence of a space is not a space", "tok\xe3\x80", "tok\xe3\x80"},
      {"NUL is not white space", std::string("\0tok", 4), std::string("\0tok", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.name;
}

// The whole-text check that the fuzz targets judge answers by: one bad
// sequence anywhere makes the text invalid.
TEST(Utf8, ValidAcceptsOnlyWellFormedText) {
  const struct {
    const char* name;
    std::string in;
    bool want;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"highest scalar", "\xf4\x8f\xbf\xbf", true},
      {"overlong", "a\xc0\xaf" "b", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut at the end", "ok\xe2\x82", false},
      {"lone continuation in the middle", "ab\x80" "cd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace quorvane::utf8
