#include "internal/base/visible.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(Visible, ControlsBecomeEscapesAndTextStays) {
  const struct {
    std::string in, want;
  } cases[] = {
      // Ordinary text, non-ASCII letters and the backslash are kept.
      {"", ""},
      {"request denied: größe ça 名前 🙂", "request denied: größe ça 名前 🙂"},
      {R"(C:\path "quoted")", R"(C:\path "quoted")"},
      // Window title, screen clear, clipboard write (OSC 52), bell.
      {"\x1b]0;owned\x07\x1b[2J\x1b]52;c;ZWNobw==\x07",
       R"(\x1b]0;owned\x07\x1b[2J\x1b]52;c;ZWNobw==\x07)"},
      {std::string("a\0b", 3) + "\t\r\n\x7f", R"(a\x00b\x09\x0d\x0a\x7f)"},
      // C1 controls (CSI U+009B, NEL) as code points.
      {"\xc2\x9b" "2J \xc2\x85 \xc2\x80", R"(\u009b2J \u0085 \u0080)"},
      // Other hidden code points: right-to-left override, BOM, a tag.
      {"x\xe2\x80\xaey\xef\xbb\xbf\xf3\xa0\x80\x81", R"(x\u202ey\ufeff\U000e0001)"},
      // Invalid UTF-8 byte by byte: lone continuation, cut sequence,
      // overlong form, encoded surrogate, lead byte beyond U+10FFFF.
      {"\x80|\xe2\x82|\xc0\xaf|\xed\xa0\x80|\xf5", R"(\x80|\xe2\x82|\xc0\xaf|\xed\xa0\x80|\xf5)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible(c.in), c.want) << c.want;
    EXPECT_EQ(isVisible(c.in), c.in == c.want) << c.want;
  }
}

}  // namespace
}  // namespace quorvane
