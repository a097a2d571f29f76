#include "internal/base/secret.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvane {
namespace {

// What cannot happen to a Secret is settled at compile time: no implicit
// copy, no printing, no conversion to a string either way.
template <class T>
concept Printable = requires(std::ostream& os, const T& t) { os << t; };

static_assert(!std::is_copy_constructible_v<Secret>);
static_assert(!std::is_copy_assignable_v<Secret>);
static_assert(std::is_nothrow_move_constructible_v<Secret>);
static_assert(std::is_nothrow_move_assignable_v<Secret>);
static_assert(!Printable<Secret>);
static_assert(!std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<Secret, std::string_view>);
static_assert(!std::is_convertible_v<std::string, Secret>);
static_assert(!std::is_convertible_v<const char*, Secret>);

// Long enough to live on the heap in any string type.
constexpr std::string_view kPattern = "credential-0123456789-abcdefghijklmnop";

// The buffers wipe() saw, with what they held just before.
struct Wiped {
  const char* at;
  std::string bytes;
};
std::vector<Wiped> wiped;

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wiped.clear();
    setWipeObserver([](std::string_view b) { wiped.push_back({b.data(), std::string(b)}); });
  }
  void TearDown() override { setWipeObserver(nullptr); }

  // True when a wipe covered the buffer at `at` while it held kPattern.
  static bool wipedHolding(const char* at, std::string_view held = kPattern) {
    for (const auto& w : wiped)
      if (w.at == at && w.bytes.starts_with(held)) return true;
    return false;
  }
};

// Every way a Secret lets go of its buffer wipes it first. Each case makes
// a Secret of kPattern, notes its buffer, does one thing and reports what
// is left; every Secret of the case is gone when it returns.
TEST_F(SecretTest, EveryReleasedBufferIsWipedFirst) {
  const struct {
    const char* name;
    std::function<std::string(const char*& buffer)> run;
    std::string left;
  } cases[] = {
      {"destroyed",
       [](const char*& buffer) {
         Secret s(kPattern);
         buffer = s.view().data();
         return std::string();
       },
       ""},
      {"reassigned",
       [](const char*& buffer) {
         Secret s(kPattern);
         buffer = s.view().data();
         s = Secret("other");
         const bool at = wipedHolding(buffer);  // at once, not at the end
         return std::string(s.view()) + (at ? "|wiped at once" : "|late");
       },
       "other|wiped at once"},
      {"cleared",
       [](const char*& buffer) {
         Secret s(kPattern);
         buffer = s.view().data();
         s.clear();
         return std::string(s.empty() ? "empty" : "kept") + (wipedHolding(buffer) ? "|wiped at once" : "|late");
       },
       "empty|wiped at once"},
      {"grown past its buffer",
       [](const char*& buffer) {
         Secret s(kPattern);
         buffer = s.view().data();
         s.append(std::string(200, 'x'));
         const bool moved = s.view().data() != buffer;
         return std::string(s.view().substr(0, kPattern.size())) + (moved && wipedHolding(buffer) ? "|old wiped" : "|?");
       },
       std::string(kPattern) + "|old wiped"},
      {"moved into a new Secret",
       [](const char*& buffer) {
         Secret s(kPattern);
         buffer = s.view().data();
         Secret t(std::move(s));
         // Handed over whole: same buffer, nothing wiped, nothing copied.
         const bool whole = t.view().data() == buffer && wiped.empty();
         return std::string(t.view()) + (s.empty() ? "|source empty" : "|source kept") + (whole ? "|whole" : "|copied");
       },
       std::string(kPattern) + "|source empty|whole"},
      {"moved over another Secret",
       [](const char*& buffer) {
         Secret s(kPattern);
         buffer = s.view().data();
         Secret t(std::string_view("previous-value-of-t-0123456789"));
         const char* old = t.view().data();
         t = std::move(s);
         const bool whole = t.view().data() == buffer && !wipedHolding(buffer);
         return std::string(t.view()) + (wipedHolding(old, "previous-value-of-t") ? "|previous wiped" : "|previous kept") +
                (s.empty() ? "|source empty" : "|source kept") + (whole ? "|whole" : "|copied");
       },
       std::string(kPattern) + "|previous wiped|source empty|whole"},
  };
  for (const auto& c : cases) {
    wiped.clear();
    const char* buffer = nullptr;
    EXPECT_EQ(c.run(buffer), c.left) << c.name;
    EXPECT_TRUE(wipedHolding(buffer)) << c.name << ": the buffer went back unwiped";
  }
}

TEST_F(SecretTest, ShrinkingWipesTheCutBytesAtOnce) {
  Secret s(kPattern);
  s.resize(10);
  EXPECT_EQ(s.view(), kPattern.substr(0, 10));
  EXPECT_TRUE(wipedHolding(s.view().data() + 10, kPattern.substr(10)));
  // The buffer is still the Secret's: what was cut reads as zeros.
  for (std::size_t i = 10; i < kPattern.size(); ++i) EXPECT_EQ(s.data()[i], '\0') << i;
  EXPECT_STREQ(s.c_str(), std::string(kPattern.substr(0, 10)).c_str());
}

TEST_F(SecretTest, FilledInPlaceAndPieceByPiece) {
  Secret s;
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.c_str(), "");
  s.resize(4);
  std::memcpy(s.data(), "abcd", 4);
  s.push_back('e');
  s.append("fgh");
  EXPECT_EQ(s.view(), "abcdefgh");
  EXPECT_EQ(s.size(), 8u);
  EXPECT_STREQ(s.c_str(), "abcdefgh");
  // A self-move leaves the value as it was.
  Secret& same = s;
  s = std::move(same);
  EXPECT_EQ(s.view(), "abcdefgh");
}

}  // namespace
}  // namespace quorvane
