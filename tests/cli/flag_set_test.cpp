/*
 * Command line parsing is checked through a small set of two text and two integer options bound to
 * plain variables. Registering an option stores its default in the variable at once, and parse
 * then overwrites it as arguments are read from left to right. A failed parse returns the message
 * and also writes it, followed by the usage listing, to the output stream; a help request writes
 * the listing alone. Rows in the tables state just what differs from the defaults.
 */
#include "internal/cli/flag_set.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::cli {
namespace {

// The two limits are not symmetric: 9223372036854775808 is one past kMax, yet with a minus sign it
// is exactly kMin. A parser that reads the digits as a signed number first and negates afterwards
// would reject the lowest value.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The listing of the set built by Fixture, byte for byte.
const std::string kListing =
    "Usage of demo:\n"
    "  -blank string\n"
    "    \tno default shown\n"
    "  -num int\n"
    "    \ta number (default 7)\n"
    "  -text string\n"
    "    \tsome text (default \"d\\\\ef\")\n"
    "  -zero int\n"
    "    \tzero default\n";

// The options are bound to the address of members of this same object, so a Fixture must stay
// where it was built: in a copy, flags would still write into the original.
struct Fixture {
  std::string text, blank;
  std::int64_t num = 0, zero = 0;
  std::ostringstream out;
  FlagSet flags{"demo"};
  Fixture() {
    // Registered out of order: the listing sorts by name.
    flags.addString("text", "d\\ef", "some text", &text);
    flags.addInt("zero", 0, "zero default", &zero);
    flags.addInt("num", 7, "a number", &num);
    // With an empty default the listing has no "(default ...)" part, and the same goes for the
    // zero of -zero.
    flags.addString("blank", "", "no default shown", &blank);
    flags.setOutput(out);
  }
};

// Rows are filled by position, and the defaults from text onwards repeat what Fixture registers. A
// row that names fewer fields therefore also asserts that the other options were left alone.
struct Case {
  std::vector<std::string> args;
  std::string error;  // empty: success expected
  std::string text = "d\\ef";
  std::int64_t num = 7;
  std::vector<std::string> remaining = {};
  std::string blank = "";
};

// A value belongs to the option before it, whatever it looks like: in "-text -num -num 3" the
// first -num becomes the text and the second is the option that takes 3. Error messages name an
// option with one dash however it was typed, so "--x=1" is reported as -x.
TEST(FlagSet, ParsesSyntaxFormsStopRulesAndReportsEachError) {
  const Case cases[] = {
      {{}, ""},
      // Four spellings, value after '=' or in the next argument.
      {{"-text", "v"}, "", "v"},
      {{"--text", "v"}, "", "v"},
      {{"-text=v"}, "", "v"},
      {{"--text=v"}, "", "v"},
      {{"-text=a=b"}, "", "a=b"},
      {{"-text="}, "", ""},
      {{"-text", ""}, "", ""},
      // A text option takes a dash-led next argument as its value.
      {{"-text", "-num", "-num", "3"}, "", "-num", 3},
      {{"-text", "--"}, "", "--"},
      // Integer literal forms.
      {{"-num", "-5"}, "", "d\\ef", -5},
      {{"-num=+12"}, "", "d\\ef", 12},
      {{"-num=0x1F"}, "", "d\\ef", 31},
      {{"-num=0X1f"}, "", "d\\ef", 31},
      {{"-num=-0x10"}, "", "d\\ef", -16},
      {{"-num=0b101"}, "", "d\\ef", 5},
      {{"-num=0o17"}, "", "d\\ef", 15},
      {{"-num=017"}, "", "d\\ef", 15},
      {{"-num=0"}, "", "d\\ef", 0},
      {{"-num=-0"}, "", "d\\ef", 0},
      {{"-num", "9223372036854775807"}, "", "d\\ef", kMax},
      {{"-num", "-9223372036854775808"}, "", "d\\ef", kMin},
      {{"-num", "0x7fffffffffffffff"}, "", "d\\ef", kMax},
      {{"-num", "-0x8000000000000000"}, "", "d\\ef", kMin},
      // Out of range and malformed values.
      {{"-num", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -num: value out of range"},
      {{"-num", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -num: value out of range"},
      {{"-num", "0x8000000000000000"},
       "invalid value \"0x8000000000000000\" for flag -num: value out of range"},
      {{"-num", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -num: value out of range"},
      // A text that is no literal at all is a parse error even when its
      // digits overflow before the first bad character.
      {{"-num", "99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -num: parse error"},
      {{"-num", "-0xffffffffffffffffffg"},
       "invalid value \"-0xffffffffffffffffffg\" for flag -num: parse error"},
      {{"-num", "0b11111111111111111111111111111111111111111111111111111111111111112"},
       "invalid value \"0b11111111111111111111111111111111111111111111111111111111111111112\" for flag "
       "-num: parse error"},
      {{"-num", "077777777777777777777778"},
       "invalid value \"077777777777777777777778\" for flag -num: parse error"},
      {{"-num", "99999999999999999999 "},
       "invalid value \"99999999999999999999 \" for flag -num: parse error"},
      {{"-num", "0o7777777777777777777777"},
       "invalid value \"0o7777777777777777777777\" for flag -num: value out of range"},
      {{"-num", "abc"}, "invalid value \"abc\" for flag -num: parse error"},
      {{"-num", "08"}, "invalid value \"08\" for flag -num: parse error"},
      {{"-num", "0x"}, "invalid value \"0x\" for flag -num: parse error"},
      {{"-num", "0b102"}, "invalid value \"0b102\" for flag -num: parse error"},
      {{"-num", "+"}, "invalid value \"+\" for flag -num: parse error"},
      {{"-num", "--5"}, "invalid value \"--5\" for flag -num: parse error"},
      {{"-num", " 5"}, "invalid value \" 5\" for flag -num: parse error"},
      {{"-num", "1_000"}, "invalid value \"1_000\" for flag -num: parse error"},
      {{"-num="}, "invalid value \"\" for flag -num: parse error"},
      {{"-num", "a\"b\\c\n"}, "invalid value \"a\\\"b\\\\c\\n\" for flag -num: parse error"},
      // Stop rules: a plain word, a lone dash, and "--" (consumed).
      {{"word", "-num", "3"}, "", "d\\ef", 7, {"word", "-num", "3"}},
      {{"-num", "1", "-", "-num", "3"}, "", "d\\ef", 1, {"-", "-num", "3"}},
      {{"--", "-num", "3"}, "", "d\\ef", 7, {"-num", "3"}},
      {{"-num", "1", "--", "--"}, "", "d\\ef", 1, {"--"}},
      {{"plain", "-x"}, "", "d\\ef", 7, {"plain", "-x"}},
      // Last value wins.
      {{"-num", "1", "--num=2", "-text=a", "-text", "b"}, "", "b", 2},
      // Errors; values set before the failing argument stay set.
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Num", "1"}, "flag provided but not defined: -Num"},
      {{"-num", "5", "-x"}, "flag provided but not defined: -x", "d\\ef", 5},
      {{"-num"}, "flag needs an argument: -num"},
      {{"-text", "v", "--text"}, "flag needs an argument: -text", "v"},
      {{"---num", "1"}, "bad flag syntax: ---num"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    std::string label;
    // Brackets keep empty arguments and blanks visible in a failure message.
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    // A new Fixture for each row, since parsed values and captured output would otherwise carry
    // over into the next.
    Fixture f;
    auto result = f.flags.parse(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(f.out.str(), "");
      // Checked for successful parses alone. For "-num 1 -- --" the first "--" ends the options
      // and is dropped, and the second is left as an ordinary argument.
      EXPECT_EQ(f.flags.remaining(), c.remaining);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
      // The exact comparison also proves that the message is written once and that parsing reports
      // a single error, the first one met.
      EXPECT_EQ(f.out.str(), c.error + "\n" + kListing);
    }
    // Outside the branch on purpose, so failed parses are held to it too: "-num 5 -x" fails at -x
    // but must leave num at 5.
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.num, c.num);
    EXPECT_EQ(f.blank, c.blank);
    EXPECT_EQ(f.zero, 0);
  }
}

// Help needs no registration, as Fixture defines neither h nor help. It comes back as an error so
// that callers stop, but without a message line in the output. In the last form parsing ends at
// -h, so the unknown -x after it is not reported.
TEST(FlagSet, HelpRequestPrintsOnlyTheListing) {
  const std::vector<std::string> forms[] = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=1"}, {"-num", "3", "-h", "-x"}};
  for (const auto& args : forms) {
    SCOPED_TRACE(args.front());
    Fixture f;
    auto result = f.flags.parse(args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "flag: help requested");
    EXPECT_EQ(f.out.str(), kListing);
  }
}

// In the second row the quoted default escapes backslashes, quotes, control characters and the
// invalid byte ff, while the valid two-byte character c3 a9 passes through unchanged. A line break
// in the help text continues on a new line with the same indent.
TEST(FlagSet, ListingQuotesDefaultsAndNamesTheSet) {
  struct ListingCase {
    std::string setName, textDefault;
    std::int64_t intDefault;
    std::string help;
    std::string listing;
  };
  const ListingCase cases[] = {
      {"", "", 0, "h",
       "Usage:\n  -a string\n    \th\n  -b int\n    \th\n"},
      {"files-serve", "C:\\Users\\x\\\"q\"\t\x01\x7f\xc3\xa9\xff", -3, "two\nlines",
       "Usage of files-serve:\n"
       "  -a string\n    \ttwo\n    \tlines (default \"C:\\\\Users\\\\x\\\\\\\"q\\\"\\t\\x01\\x7f\xc3\xa9\\xff\")\n"
       "  -b int\n    \ttwo\n    \tlines (default -3)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setName);
    std::string a;
    // Starts at a value no row uses as its default, so the check below fails if addInt leaves the
    // variable untouched.
    std::int64_t b = 99;
    FlagSet flags(c.setName);
    flags.addInt("b", c.intDefault, c.help, &b);
    flags.addString("a", c.textDefault, c.help, &a);
    EXPECT_EQ(a, c.textDefault);
    EXPECT_EQ(b, c.intDefault);
    // usage() is called before an output is set: it returns the text, and the help request below
    // must write the same bytes to the stream.
    EXPECT_EQ(flags.usage(), c.listing);
    std::ostringstream out;
    flags.setOutput(out);
    const std::vector<std::string> help = {"-help"};
    EXPECT_FALSE(flags.parse(help).has_value());
    EXPECT_EQ(out.str(), c.listing);
  }
}

}  // namespace
}  // namespace quorvane::cli
