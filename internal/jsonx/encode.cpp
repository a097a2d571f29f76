/*
 * Turns values into JSON text through Writer. encode starts a Writer, and writeValue walks the
 * value, calling itself for nested arrays and objects. Keys, values and opening brackets pass
 * through beforeValue, which places the commas from levels_ and afterKey_. Calls must therefore
 * nest properly, with a key before each member value and an end for each begin. One quote template
 * serves std::string and Secret, so both get the same escaping.
 */
#include "internal/jsonx/encode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "internal/base/utf8.hpp"

namespace quorvane::jsonx {
namespace {

void appendNumber(Writer& w, const boost::json::value& v) {
  // Ample room: a 64-bit integer takes at most 20 characters and fixed form stops below 1e21, so
  // to_chars cannot run out of space.
  char buf[64];
  std::to_chars_result r{};
  if (v.is_int64()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
  } else if (v.is_uint64()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
  } else {
    const double d = v.get_double();
    // to_chars would write "nan" or "inf", which JSON lacks.
    if (!std::isfinite(d)) return w.literal("null");
    // Zero lies below 1e-6 and needs its own test, or it would come out as 0e+00.
    const double a = std::fabs(d);
    // Plain decimals for ordinary magnitudes, exponent form for the rest.
    const auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed
                                                         : std::chars_format::scientific;
    r = std::to_chars(buf, buf + sizeof buf, d, fmt);
    // Shorten a two-digit negative exponent with a leading zero: 1e-07 -> 1e-7.
    const std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    // Matches exactly two exponent digits: in 1e-07 the 7 moves over the 0 and the end moves back
    // one, while 1e-10 stays as it is.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --r.ptr;
    }
  }
  w.literal(std::string_view(buf, r.ptr - buf));
}

void writeValue(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return w.literal("null");
    case boost::json::kind::bool_: return w.literal(v.get_bool() ? "true" : "false");
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return appendNumber(w, v);
    case boost::json::kind::string: return w.string(v.get_string());
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& item : v.get_array()) writeValue(w, item);
      return w.endArray();
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      // By name; members of one name keep their order (an object keeps its
      // members in one array in insertion order, so the address breaks
      // ties). Not std::stable_sort: with clang, libstdc++'s version
      // reports its own use of the deprecated get_temporary_buffer.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
        if (a->key() != b->key()) return a->key() < b->key();
        return std::less<>{}(a, b);
      });
      w.beginObject();
      for (auto* kv : members) {
        w.key(kv->key());
        writeValue(w, kv->value());
      }
      return w.endObject();
    }
  }
}

template <class Out>
void quote(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = utf8::decode(text, cp);
    if (len == 0) {
      out.append("\\ufffd");
      // One byte per failed decode: the loop always advances, and valid text after a bad byte is
      // kept.
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '<': case '>': case '&': case 0x2028: case 0x2029:
        out.append("\\u");
        // Four hex digits, highest first: '<' is 0x3C, so shifts 12, 8, 4 and 0 give 003c.
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
        break;
      default:
        if (cp < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
}

void indent(Secret& out, std::size_t spaces) {
  for (std::size_t i = 0; i < spaces; ++i) out.push_back(' ');
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) { quote(out, text); }
void appendQuoted(Secret& out, std::string_view text) { quote(out, text); }

void Writer::beforeValue() {
  // The key has already placed the comma and counted the member, so its value does neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  // The first item sees 0 and gets no comma; the second sees 1 and gets one.
  if (levels_.back().count++ > 0) out_.push_back(',');
  if (layout_ == Layout::indented) {
    out_.push_back('\n');
    indent(out_, 2 * levels_.size());
  }
}

void Writer::open(char bracket) {
  // Must precede the push: the container counts as an item of its parent, not of itself.
  beforeValue();
  out_.push_back(bracket);
  levels_.push_back({});
}

void Writer::close(char bracket) {
  // Needs an open level, and is read before the pop. After it, the size is the parent's depth, so
  // the bracket lines up with the line that opened it.
  const bool any = levels_.back().count > 0;
  levels_.pop_back();
  if (any && layout_ == Layout::indented) {
    out_.push_back('\n');
    indent(out_, 2 * levels_.size());
  }
  out_.push_back(bracket);
}

void Writer::beginObject() { open('{'); }
void Writer::endObject() { close('}'); }
void Writer::beginArray() { open('['); }
void Writer::endArray() { close(']'); }

void Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_.append(layout_ == Layout::indented ? ": " : ":");
  afterKey_ = true;
}

void Writer::string(std::string_view text) {
  beforeValue();
  appendQuoted(out_, text);
}

// The text is not escaped, so it must already be a valid JSON token.
void Writer::literal(std::string_view text) {
  beforeValue();
  out_.append(text);
}

std::string encode(const boost::json::value& value, Layout layout) {
  Writer w(layout);
  writeValue(w, value);
  // Request bodies carry no secret: a plain copy.
  return std::string(w.take().view());
}

}  // namespace quorvane::jsonx
