// Records with Secret fields: decoded and encoded without leaving a copy of
// the secret in memory that goes back to the allocator unwiped, whatever
// way the text reaches or misses the field.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/secret.hpp"
#include "internal/jsonx/decode.hpp"
#include "internal/jsonx/encode.hpp"
#include "tests/testkit/freed_memory.hpp"

namespace quorvane::jsonx {
namespace {

using testkit::FreedMemoryScan;

// The secret as decoded; long enough that every copy of it is on the heap.
constexpr const char* kMarker = "key-0123456789-ABCDEFGHIJ";

struct Vault {
  std::string id;
  Secret key;
  static constexpr auto jsonFields() { return std::tuple{field("id", &Vault::id), field("key", &Vault::key)}; }
};

struct Vaults {
  std::vector<Vault> items;
  Vault inner;
  static constexpr auto jsonFields() {
    return std::tuple{field("items", &Vaults::items), field("inner", &Vaults::inner)};
  }
};

// The same shape with a plain string: the scan's proof that it sees copies.
struct Plain {
  std::string id;
  std::string key;
  static constexpr auto jsonFields() { return std::tuple{field("id", &Plain::id), field("key", &Plain::key)}; }
};

static_assert(std::is_same_v<decltype(encodeRecord(std::declval<const Vaults&>())), Secret>,
              "the text of a record holding a secret is a secret");
static_assert(std::is_same_v<decltype(encodeRecord(std::declval<const Plain&>())), std::string>);

TEST(SecretFields, DecodingLeavesNoUnwipedCopy) {
  const struct {
    const char* name;
    const char* input;
    const char* want;  // what items[0].key, else inner.key, holds; "error" when decoding fails
  } cases[] = {
      {"member of a record", R"({"inner":{"id":"x","key":"key-0123456789-ABCDEFGHIJ"}})", kMarker},
      // The decoder's unescaping path: the value is pieced together.
      {"written with an escape", R"({"inner":{"key":"key-0123456789-\u0041BCDEFGHIJ"}})", kMarker},
      {"escape after the marker", R"({"inner":{"key":"key-0123456789-ABCDEFGHIJ\u0021"}})",
       "key-0123456789-ABCDEFGHIJ!"},
      {"in a list", R"({"items":[{"key":"key-0123456789-ABCDEFGHIJ"}]})", kMarker},
      {"repeated, later wins", R"({"inner":{"key":"key-0123456789-ABCDEFGHIJ","KEY":"key-0123456789-ABCDEFGHIJ"}})",
       kMarker},
      {"member matching no field", R"({"other":"key-0123456789-ABCDEFGHIJ","inner":{}})", ""},
      {"type fault after it", R"({"inner":{"key":"key-0123456789-ABCDEFGHIJ","id":5}})", "error"},
      {"text cut after it", R"({"inner":{"key":"key-0123456789-ABCDEFGHIJ",)", "error"},
      {"text cut inside it", R"({"inner":{"key":"key-0123456789-ABCDEFGHIJ-more)", "error"},
  };
  for (const auto& c : cases) {
    FreedMemoryScan scan(kMarker);
    {
      Vaults v;
      auto r = decodeOne(c.input, v);
      // A view, not a copy: the test must not leave copies of its own.
      const std::string_view got = !r ? "error" : !v.items.empty() ? v.items[0].key.view() : v.inner.key.view();
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(scan.found(), 0) << c.name << ": a copy of the secret was freed unwiped";
  }

  FreedMemoryScan scan(kMarker);
  {
    Plain p;
    ASSERT_TRUE(decodeOne(R"({"key":"key-0123456789-ABCDEFGHIJ"})", p));
  }
  EXPECT_GE(scan.found(), 1) << "the scan did not see the plain string's copy";
}

TEST(SecretFields, EncodedIntoASecret) {
  Vaults v;
  v.inner.id = "x";
  v.inner.key = Secret(kMarker);
  v.items.emplace_back().key = Secret("k<&>");
  FreedMemoryScan scan(kMarker);
  {
    // Big enough that the text grows through several buffers.
    for (int i = 0; i < 50; ++i) v.items.emplace_back().id = std::string(40, 'a' + i % 26);
    const Secret text = encodeRecord(v);
    const std::string_view head = R"({"items":[{"id":"","key":"k\u003c\u0026\u003e"},{"id":")";
    EXPECT_EQ(text.view().substr(0, head.size()), head);
    const std::string_view tail = R"(],"inner":{"id":"x","key":"key-0123456789-ABCDEFGHIJ"}})";
    EXPECT_TRUE(text.view().ends_with(tail)) << text.view().substr(text.size() - tail.size());
  }
  v.items.clear();
  EXPECT_EQ(scan.found(), 0) << "a copy of the secret was freed unwiped";
}

}  // namespace
}  // namespace quorvane::jsonx
