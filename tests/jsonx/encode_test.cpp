/*
 * Checks the text written for strings, parsed JSON values and records, including its layout.
 * Members of a parsed value are sorted by name, while records keep the order of their jsonFields.
 * The final test also decodes encoded text to confirm that the two directions agree.
 */
#include "internal/jsonx/encode.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace quorvane::jsonx {
namespace {

// Lists b before a, so output in field order can be told apart from sorted output.
struct Pair {
  std::string b;
  std::string a;
  static constexpr auto jsonFields() { return std::tuple{field("b", &Pair::b), field("a", &Pair::a)}; }
};

struct Outer {
  std::string server;
  std::vector<Pair> list;
  std::vector<Pair> empty;
  static constexpr auto jsonFields() {
    return std::tuple{field("server", &Outer::server), field("list", &Outer::list),
                      field("empty", &Outer::empty)};
  }
};

// Malformed UTF-8 yields one replacement character per bad byte, so the three-byte surrogate gives
// three. The control character row passes its length explicitly, because it starts with a NUL that
// would otherwise end the string at once.
TEST(Encode, StringEscapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},       // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},       // cut sequence
      {"+/=", R"("+/=")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Large and small numbers switch to exponents: 1e20 is written out in full but 1e21 is not, and
// 0.000001 stays decimal while 1e-7 does not. The largest unsigned 64-bit integer must keep all
// its digits.
TEST(Encode, ValuesSortMembersAndIndent) {
  const struct {
    const char* json;
    Layout layout;
    const char* want;
  } cases[] = {
      {R"({"public_key":"k","name":"my-device","endpoint":""})", Layout::compact,
       R"({"endpoint":"","name":"my-device","public_key":"k"})"},
      {R"({"b":[1,-2,true,null,{"z":1,"a":2}],"a":{}})", Layout::compact,
       R"({"a":{},"b":[1,-2,true,null,{"a":2,"z":1}]})"},
      {R"({"b":[1,{"y":[]}],"a":"<"})", Layout::indented,
       "{\n  \"a\": \"\\u003c\",\n  \"b\": [\n    1,\n    {\n      \"y\": []\n    }\n  ]\n}"},
      {"18446744073709551615", Layout::compact, "18446744073709551615"},
      {"[1.5,1e21,1e20,1e-7,0.000001,-2.5e-10,0.0]", Layout::compact,
       "[1.5,1e+21,100000000000000000000,1e-7,0.000001,-2.5e-10,0]"},
      {"[]", Layout::indented, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(boost::json::parse(c.json), c.layout), c.want) << c.json;
}

TEST(Encode, RecordsKeepFieldOrder) {
  Outer o{.server = "https://h", .list = {{"1", "2"}, {"3", "<"}}, .empty = {}};
  EXPECT_EQ(encodeRecord(o),
            R"({"server":"https://h","list":[{"b":"1","a":"2"},{"b":"3","a":"\u003c"}],"empty":[]})");
  EXPECT_EQ(encodeRecord(Pair{"x", "y"}, Layout::indented), "{\n  \"b\": \"x\",\n  \"a\": \"y\"\n}");
  // What is written reads back the same.
  Outer back;
  ASSERT_TRUE(decodeOne(encodeRecord(o, Layout::indented), back));
  // Outer has no equality operator, so the two records are compared through their encoded text.
  EXPECT_EQ(encodeRecord(back), encodeRecord(o));
}

}  // namespace
}  // namespace quorvane::jsonx
