// Encoding JSON text: the one encoder of the program.
//
// - Strings: '"', '\\' and control characters are escaped as usual
//   (\n, \r, \t, else \u00XX); '<', '>' and '&' become \u003c, \u003e and
//   \u0026, U+2028 and U+2029 become \u2028 and \u2029, so the text is safe
//   to embed in HTML; invalid UTF-8 is replaced by \ufffd.
// - encode(boost::json::value): a json object is a map, so its members are
//   written sorted by name (byte order). Non-finite numbers become null.
// - encodeRecord(record): a record (see decode.hpp) is written with its
//   members in the order of its jsonFields(). The text of a record that
//   holds a Secret field is itself returned as a Secret; any other as a
//   std::string.
// - Layout::compact writes no white space; Layout::indented puts each member
//   or element on its own line indented by two spaces per level, "name":
//   value with one space, "{}"/"[]" for empty containers, and no line break
//   after the closing bracket.
//
// Encoding cannot fail. Thread-safety: no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/secret.hpp"
#include "internal/jsonx/decode.hpp"

namespace quorvane::jsonx {

enum class Layout { compact, indented };

// Streams JSON tokens into text, placing commas, line breaks and indents.
// Callers produce a well-formed sequence (key before each member value).
// The text is kept in a Secret, so no buffer it grows out of is left
// unwiped when the text holds one (the identity file).
class Writer {
 public:
  explicit Writer(Layout layout) : layout_(layout) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void literal(std::string_view text);  // a number, true, false or null

  // The text written so far; leaves the writer empty.
  Secret take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);

  struct Level {
    std::size_t count = 0;
  };
  Layout layout_;
  Secret out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

// Appends `text` as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view text);
void appendQuoted(Secret& out, std::string_view text);

std::string encode(const boost::json::value& value, Layout layout = Layout::compact);

namespace detail {

template <class T>
void writeField(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, Secret>) {
    w.string(value.view());
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& item : value) writeField(w, item);
    w.endArray();
  } else {
    static_assert(Record<T>, "a field must be a string, a Secret, a record or a vector of them");
    w.beginObject();
    std::apply([&](const auto&... f) { ((w.key(f.name), writeField(w, value.*(f.member))), ...); },
               T::jsonFields());
    w.endObject();
  }
}

}  // namespace detail

template <detail::Record R>
auto encodeRecord(const R& record, Layout layout = Layout::compact) {
  Writer w(layout);
  detail::writeField(w, record);
  if constexpr (detail::holdsSecret<R>()) {
    return w.take();
  } else {
    return std::string(w.take().view());
  }
}

}  // namespace quorvane::jsonx
