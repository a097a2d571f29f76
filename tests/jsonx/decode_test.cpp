/*
 * Checks how JSON text fills records that describe themselves through jsonFields, a tuple pairing
 * JSON names with members. Both decodeOne and decodeFirst run over the same table, since they must
 * agree on values and error texts and differ only in what may follow the value. Results are
 * flattened to one line by show, so fields that should stay untouched are compared too. The last
 * test makes sure that error messages do not repeat input text.
 */
#include "internal/jsonx/decode.hpp"

#include <gtest/gtest.h>

namespace quorvane::jsonx {
namespace {

// The JSON name public_key differs from the member publicKey, so matching has to go by the listed
// name. The record serves both as a list element and as a nested member.
struct Item {
  std::string name;
  std::string publicKey;
  static constexpr auto jsonFields() {
    return std::tuple{field("name", &Item::name), field("public_key", &Item::publicKey)};
  }
};

// The names "id" and "ID" differ only in case on purpose. An exact match must pick between them,
// while "Id" matches neither exactly and goes to the one listed first, id.
struct Doc {
  std::string id;
  std::string privateKey;
  std::string upper;
  std::vector<Item> items;
  Item inner;
  static constexpr auto jsonFields() {
    return std::tuple{field("id", &Doc::id), field("private_key", &Doc::privateKey),
                      field("ID", &Doc::upper), field("items", &Doc::items),
                      field("inner", &Doc::inner)};
  }
};

// Flattens a decoded Doc into one line for comparison.
std::string show(const Doc& d) {
  std::string s = "id=" + d.id + " pk=" + d.privateKey + " ID=" + d.upper + " inner=" +
                  d.inner.name + "/" + d.inner.publicKey + " items=";
  for (const auto& i : d.items) s += "[" + i.name + "/" + i.publicKey + "]";
  return s;
}

struct Case {
  const char* name;
  const char* input;
  const char* want;  // show() of the record, or "error: <text>"
};

// Equals show() of an untouched Doc, so it is the expected text wherever the input must change
// nothing.
constexpr const char* kEmpty = "id= pk= ID= inner=/ items=";

// Input with no value at all gives "EOF", while a value that was begun and cut gives "unexpected
// EOF". A cut is reported ahead of a wrong type: the text {"id":5, fails as truncated, although 5
// alone would fail as a number where a string belongs.
TEST(Decode, FieldMatchingAndValues) {
  const Case cases[] = {
      {"exact names", R"({"id":"a","private_key":"k"})", "id=a pk=k ID= inner=/ items="},
      {"exact beats case-insensitive", R"({"ID":"x","id":"y"})", "id=y pk= ID=x inner=/ items="},
      {"case-insensitive falls to first field", R"({"Id":"x"})", "id=x pk= ID= inner=/ items="},
      {"underscore significant", R"({"privatekey":"k","private-key":"k2"})", kEmpty},
      {"case-insensitive with underscore", R"({"PRIVATE_KEY":"k"})", "id= pk=k ID= inner=/ items="},
      {"unknown members ignored", R"({"zzz":{"a":[1,2,{"b":null}]},"id":"a"})",
       "id=a pk= ID= inner=/ items="},
      {"later duplicate wins", R"({"id":"a","id":"b"})", "id=b pk= ID= inner=/ items="},
      {"null leaves field", R"({"id":"a","id":null})", "id=a pk= ID= inner=/ items="},
      {"top-level null", "null", kEmpty},
      {"nested record and list",
       R"({"inner":{"NAME":"n"},"items":[{"name":"a","Public_Key":"p"},{"name":"b"}]})",
       "id= pk= ID= inner=n/ items=[a/p][b/]"},
      {"null list unchanged", R"({"items":null})", kEmpty},
      {"escapes decoded", R"({"id":"a\u003cb\n\"c"})", "id=a<b\n\"c pk= ID= inner=/ items="},
      {"number for text", R"({"id":5})", "error: the JSON member \"id\" must be a string, not a number"},
      {"object for text", R"({"id":{}})", "error: the JSON member \"id\" must be a string, not an object"},
      {"string for list", R"({"items":"x"})", "error: the JSON member \"items\" must be an array, not a string"},
      {"number in list", R"({"items":[1]})", "error: the JSON member \"items\" must be an object, not a number"},
      {"top-level array", "[]", "error: the JSON value is an array, not an object"},
      {"top-level string", R"("s")", "error: the JSON value is a string, not an object"},
      {"empty", "", "error: EOF"},
      {"only space", " \n\t", "error: EOF"},
      {"cut inside", R"({"id":"a)", "error: unexpected EOF"},
      {"cut after member", R"({"id":"a",)", "error: unexpected EOF"},
      {"truncation beats type fault", R"({"id":5,)", "error: unexpected EOF"},
      {"malformed", R"({"id" "a"})", "error: the JSON text is malformed"},
      {"trailing comma", R"({"id":"a",})", "error: the JSON text is malformed"},
  };
  for (const auto& c : cases) {
    for (bool first : {false, true}) {
      // Each pass needs a new record, because decoding leaves absent and null members as they were
      // and values from the previous pass would show through.
      Doc d;
      auto r = first ? decodeFirst(c.input, d) : decodeOne(c.input, d);
      const std::string got = r ? show(d) : "error: " + r.error().message;
      EXPECT_EQ(got, c.want) << c.name << (first ? " (first value)" : " (exactly one)");
    }
  }
}

// Whitespace after the value suits both functions. Anything else makes decodeOne fail, even a
// second complete value, while decodeFirst stops after the first.
TEST(Decode, TextAfterTheValue) {
  struct {
    const char* input;
    bool oneOk;    // decodeOne accepts
    bool firstOk;  // decodeFirst accepts
  } cases[] = {
      {R"({"id":"a"}  )", true, true},
      {"{\"id\":\"a\"}\n\r\t", true, true},
      {R"({"id":"a"} x)", false, true},
      {R"({"id":"a"}{"id":"b"})", false, true},
      {R"({"id":"a"}})", false, true},
      {"null null", false, true},
  };
  for (const auto& c : cases) {
    Doc one, first;
    auto r1 = decodeOne(c.input, one);
    auto r2 = decodeFirst(c.input, first);
    EXPECT_EQ(r1.has_value(), c.oneOk) << c.input;
    if (!r1) {
      EXPECT_EQ(r1.error().message, "the JSON text has more after its value");
    }
    EXPECT_EQ(r2.has_value(), c.firstOk) << c.input;
    if (r2) {
      // The input starting with n is the null one, which leaves id empty. The others must hold
      // "a", also where a second object with "b" follows, which shows that the later text was not
      // decoded.
      EXPECT_EQ(first.id, c.input[0] == 'n' ? "" : "a") << c.input;
    }
  }
}

// The marker stands in turn as a bare token, a member name, an unfinished string and text after a
// complete value, so different failure paths are covered.
TEST(Decode, ErrorsNeverQuoteTheInput) {
  const char* secret = "s3cr3t-t0ken";
  const std::string inputs[] = {
      std::string("{\"id\":") + secret,
      std::string("{\"") + secret + "\":1 x",
      std::string("{\"id\":\"") + secret,
      std::string("{\"id\":\"a\"}") + secret,
  };
  for (const auto& in : inputs) {
    Doc d;
    auto r = decodeOne(in, d);
    ASSERT_FALSE(r) << in;
    // Only the first part of the marker is searched for, so a message quoting a shortened piece of
    // the input is caught as well.
    EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace quorvane::jsonx
