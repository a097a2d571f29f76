#include "internal/cli/quote.hpp"

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

TEST(Quote, EscapesLikeAQuotedLiteral) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"C:\\Users\\me", "\"C:\\\\Users\\\\me\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"'single'", "\"'single'\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), "\"\\x00\\x01\\x1b\\x1f\\x7f\""},
      // Printable UTF-8 stays; U+FFFD written as bytes is a valid character.
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Non-printable code points.
      {"\xc2\x85", "\"\\u0085\""},              // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space
      {"\xc2\xad", "\"\\u00ad\""},              // soft hyphen
      {"\xe2\x80\x8b", "\"\\u200b\""},          // zero-width space
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xe2\x80\xae", "\"\\u202e\""},          // right-to-left override
      {"\xef\xbb\xbf", "\"\\ufeff\""},          // byte order mark
      {"\xee\x80\x80", "\"\\ue000\""},          // private use
      {"\xef\xbf\xbf", "\"\\uffff\""},          // non-character
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},  // last code point, non-character
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag
      // Invalid UTF-8: each offending byte on its own.
      {"\xff", "\"\\xff\""},
      {"a\x80z", "\"a\\x80z\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},              // overlong '/'
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},     // overlong '/'
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},     // encoded surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xe2\x82", "\"\\xe2\\x82\""},              // cut short at the end
      {"\xe2\x82z", "\"\\xe2\\x82z\""},            // cut short before ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace quorvane::cli
