/*
 * Checks the text handling of host:port addresses: joining, splitting, stripping brackets and
 * parsing the port number. Splitting and joining are tested as inverses, since accepted inputs are
 * joined again and compared with the original text. Splitting lets an empty port through while
 * parsePort refuses one, so a successful split does not yet mean a usable port.
 */
#include "internal/base/host_port.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(HostPort, JoinBracketsOnlyAddressesWithColons) {
  EXPECT_EQ(joinHostPort("127.0.0.1", "3000"), "127.0.0.1:3000");
  // A port given as text keeps its leading zero.
  EXPECT_EQ(joinHostPort("::1", "080"), "[::1]:080");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", std::uint16_t{8090}), "[fe80::1%eth0]:8090");
  EXPECT_EQ(joinHostPort("localhost", std::uint16_t{1}), "localhost:1");
}

TEST(HostPort, SplitAcceptsOnlyHostColonPort) {
  const struct {
    std::string_view in;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"10.203.0.2:4000", {{"10.203.0.2", "4000"}}},
      {"[::1]:80", {{"::1", "80"}}},
      {"[fe80::1%25eth0]:1", {{"fe80::1%25eth0", "1"}}},
      {"host:", {{"host", ""}}},
      {":80", {{"", "80"}}},
      {"[]:80", {{"", "80"}}},
      {"host", std::nullopt},
      {"::1:80", std::nullopt},        // an IPv6 address needs its brackets
      {"[::1]", std::nullopt},         // no port
      {"[::1]x:80", std::nullopt},     // something between ] and :
      {"[::1:80", std::nullopt},       // unclosed
      {"[[::1]]:80", std::nullopt},
      {"a]:80", std::nullopt},
      {"[::1]:8[0]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    // Ends the test on a mismatch, so past the next line both optionals hold a value and may be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->first) << c.in;
    EXPECT_EQ(got->port, c.want->second) << c.in;
    // What splits joins back to the same text ("[]:80" has no host to bracket).
    if (c.in != "[]:80") { EXPECT_EQ(joinHostPort(got->host, got->port), c.in) << c.in; }
  }
}

TEST(HostPort, Unbracket) {
  EXPECT_EQ(unbracket("[::1]"), "::1");
  EXPECT_EQ(unbracket("127.0.0.1"), "127.0.0.1");
  // Brackets come off only as a pair; a lone "[" must not count as both ends.
  EXPECT_EQ(unbracket("[::1"), "[::1");
  EXPECT_EQ(unbracket("[]"), "");
  EXPECT_EQ(unbracket("["), "[");
}

// Value decides, not length: ten digits with leading zeros give 443, while twenty nines exceed
// even 64 bits and must be refused, not wrapped.
TEST(HostPort, ParsePortTakesDecimalOneTo65535) {
  const struct {
    std::string_view in;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"1", 1},          {"65535", 65535},   {"080", 80},        {"0000000443", 443},
      {"0", std::nullopt},       {"00", std::nullopt},       {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"", std::nullopt},  {"+80", std::nullopt},
      {"8 0", std::nullopt},     {"0x50", std::nullopt},     {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorvane
