#include "internal/httpx/header_set.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::httpx {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-real-ip", "X-Real-Ip"},
      {"TE", "Te"},
      {"content-TYPE", "Content-Type"},
      {"x--y", "X--Y"},
      {"-a", "-A"},
      {"a1b-2c", "A1b-2c"},
      {"user_agent", "User_agent"},
      {"bad name", "bad name"},   // space: left unchanged
      {"bad\xc3\xa9", "bad\xc3\xa9"},
      {"x:y", "x:y"},
      // Longer than the names canonicalised on the stack.
      {"x-very-long-header-name-that-goes-well-past-sixty-four-bytes-of-name-text",
       "X-Very-Long-Header-Name-That-Goes-Well-Past-Sixty-Four-Bytes-Of-Name-Text"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

// Names drawn from letters of both cases, hyphens at every position
// (across the eight-byte steps of the fast check too), other token bytes
// and bytes no name may hold, and canonical names with one letter turned,
// against the rule written plainly.
TEST(CanonicalHeaderKey, AgreesWithThePlainRuleOnManyNames) {
  const std::string_view alphabet = "aAzZmM--_09 \x80\xe9:";
  const std::string_view tokens = "aAzZ--_9";
  const auto plain = [](std::string_view name) {
    const auto token = [](unsigned char c) {
      return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    };
    if (!std::all_of(name.begin(), name.end(), [&](char c) { return token(static_cast<unsigned char>(c)); })) {
      return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
      c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
      upper = c == '-';
    }
    return out;
  };
  std::uint32_t x = 12345;
  const auto next = [&] {
    x = x * 1103515245u + 12345u;
    return x >> 16;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string name(next() % 41, ' ');
    for (char& c : name) c = alphabet[next() % alphabet.size()];
    ASSERT_EQ(canonicalHeaderKey(name), plain(name)) << name;
    // A canonical name with the case of one letter turned: one wrong
    // letter anywhere (after a hyphen that ends an eight-byte step, say)
    // must be found.
    std::string turned(next() % 41, ' ');
    for (char& c : turned) c = tokens[next() % tokens.size()];
    turned = plain(turned);
    if (turned.empty()) continue;
    char& c = turned[next() % turned.size()];
    if (std::isalpha(static_cast<unsigned char>(c)) == 0) continue;
    c = static_cast<char>(c ^ 0x20);
    ASSERT_EQ(canonicalHeaderKey(turned), plain(turned)) << turned;
  }
}

// addAll is add() in one pass: the same set for names in any order, with
// repeats (values kept in arrival order), names in any letter case and
// names that cannot be canonical; into an empty set and into one that has
// entries already.
TEST(HeaderSet, AddAllEqualsAddingOneByOne) {
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {"x-b", "1"}, {"Accept", "a"}, {"X-B", "2"}, {"bad name", "v"}, {"x-a", "3"},
      {"x-b", "4"}, {"ACCEPT", "b"}, {"z", ""},
  };
  // Past the short lists sorted in place.
  std::vector<std::pair<std::string_view, std::string_view>> many = fields;
  const std::string_view names[] = {"q", "c", "x-b", "m", "a"};
  for (int i = 0; i < 40; ++i) many.emplace_back(names[i % 5], i % 2 ? "odd" : "even");
  for (const auto* list : {&fields, &many}) {
    for (bool prefilled : {false, true}) {
      HeaderSet one, all;
      if (prefilled) {
        one.add("X-A", "0");
        all.add("X-A", "0");
      }
      for (const auto& [n, v] : *list) one.add(n, std::string(v));
      all.addAll(*list);
      EXPECT_EQ(all, one) << "prefilled " << prefilled << ", " << list->size() << " fields";
      ASSERT_NE(all.values("X-B"), nullptr);
      EXPECT_EQ(all.values("X-B")->at(2), "4");
    }
  }
}

TEST(CleanHeaderValue, LineBreaksBecomeSpacesAndEdgesAreTrimmed) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  a b \t", "a b"},
      {"a\r\nb", "a  b"},
      {"\r\nx\n", "x"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanHeaderValue(c.in), c.want) << c.in;
}

TEST(HeaderSet, NamesMergeByLetterCaseAndKeepValueOrderAndSize) {
  HeaderSet h;
  h.add("set-cookie", "a=1");
  h.add("SET-COOKIE", "b=2");
  h.add("Accept", "x");
  ASSERT_NE(h.values("Set-Cookie"), nullptr);
  EXPECT_EQ(*h.values("set-Cookie"), (HeaderSet::Values{"a=1", "b=2"}));
  EXPECT_EQ(h.get("SET-cookie"), "a=1");
  // "Set-Cookie" counted once: 10 + 3 + 3, plus "Accept" 6 + 1.
  EXPECT_EQ(h.size(), 23u);
  std::vector<std::string> order;
  for (const auto& [name, values] : h.entries()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"Accept", "Set-Cookie"}));
  h.del("set-cookie");
  EXPECT_FALSE(h.has("Set-Cookie"));
  EXPECT_EQ(h.get("Set-Cookie"), "");
  EXPECT_EQ(h.first("accept"), "x");
  EXPECT_EQ(h.first("Set-Cookie"), "");
}

TEST(HeaderSet, LookupsMatchEveryLetterCaseOfShortAndLongNames) {
  const std::string longName(100, 'q');  // canonical form "Q" then 99 times "q"
  for (const std::string& name : {std::string("x-trace-id"), longName}) {
    HeaderSet h;
    h.add(name, "1");
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    h.add(upper, "2");
    h.set(upper, "3");
    ASSERT_EQ(h.entries().size(), 1u) << name;
    EXPECT_EQ(h.entries().begin()->first, canonicalHeaderKey(name)) << name;
    EXPECT_EQ(*h.values(upper), (HeaderSet::Values{"3"})) << name;
    h.del(name);
    EXPECT_TRUE(h.empty()) << name;
  }
}

}  // namespace
}  // namespace quorvane::httpx
