// Decoding JSON into plain records.
//
// A record lists its fields once, in a static function jsonFields() that
// returns a tuple of jsonx::field(name, &Record::member). The same list
// serves decoding and encoding (encodeRecord), and its order is the order
// in which a record is written. A field may be:
//   std::string        - filled from a JSON string;
//   Secret             - filled from a JSON string that is a secret (a
//                        credential, a private key): the text passes
//                        through the parsed tree, which wipes its strings
//                        (node.hpp), straight into the Secret;
//   a record           - filled from a JSON object, member by member;
//   std::vector<T>     - filled from a JSON array of T (T any of these).
//
//   struct Peer {
//     std::string Name, Address;
//     static constexpr auto jsonFields() {
//       return std::tuple{jsonx::field("name", &Peer::name),
//                         jsonx::field("address", &Peer::address)};
//     }
//   };
//
// Rules, applied to each object member in the order written:
//   - a member fills the field whose name equals it exactly; failing that,
//     the first field whose name equals it ignoring ASCII letter case
//     ("ID" fills "id"; '_' and '-' must still match);
//   - members matching no field are ignored;
//   - a repeated member is applied again, so the later value wins;
//   - null leaves the field unchanged, and a top-level null leaves the whole
//     record unchanged;
//   - a value of the wrong type for its field is an error, as is a top-level
//     value that is neither an object nor null.
// Syntax errors and truncation take precedence over type errors.
//
// decodeOne:   exactly one value (trailing non-space text is an error).
// decodeFirst: the first complete value; the rest of the text is ignored.
// On failure the record may be partly filled; callers discard it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/secret.hpp"
#include "internal/jsonx/node.hpp"

namespace quorvane::jsonx {

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

namespace detail {

template <class T>
concept Record = requires { T::jsonFields(); };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class F>
struct FieldValue;
template <class R, class T>
struct FieldValue<Field<R, T>> {
  using type = T;
};

// True when T is a Secret or holds one somewhere inside.
template <class T>
constexpr bool holdsSecret() {
  if constexpr (std::is_same_v<T, Secret>) {
    return true;
  } else if constexpr (IsVector<T>::value) {
    return holdsSecret<typename T::value_type>();
  } else if constexpr (Record<T>) {
    return std::apply([](const auto&... f) { return (holdsSecret<typename FieldValue<std::decay_t<decltype(f)>>::type>() || ...); },
                      T::jsonFields());
  } else {
    return false;
  }
}

// True when a and b are equal ignoring ASCII letter case.
bool equalFold(std::string_view a, std::string_view b);

// The first type fault met while applying a value; kept so that the
// whole text is checked for syntax before a type fault is reported.
struct Fault {
  std::optional<Error> first;
  void wrongType(std::string_view field, const char* expected, Node::Kind got);
};

template <class T>
void apply(const Node& node, T& out, std::string_view name, Fault& fault);

// Index of the field a member fills, or names.size() when none does.
template <std::size_t N>
std::size_t match(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return i;
  for (std::size_t i = 0; i < N; ++i)
    if (equalFold(names[i], key)) return i;
  return N;
}

template <Record R>
void applyRecord(const Node& node, R& out, Fault& fault) {
  constexpr auto fields = R::jsonFields();
  constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, fields);
  for (const auto& [key, value] : node.members) {
    const std::size_t pick = match(names, key);
    std::size_t index = 0;
    std::apply([&](const auto&... f) {
      ((index++ == pick ? apply(value, out.*(f.member), f.name, fault) : void()), ...);
    }, fields);
  }
}

template <class T>
void apply(const Node& node, T& out, std::string_view name, Fault& fault) {
  if (node.kind == Node::Kind::null) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (node.kind != Node::Kind::string) return fault.wrongType(name, "a string", node.kind);
    out.assign(node.text.view());
  } else if constexpr (std::is_same_v<T, Secret>) {
    if (node.kind != Node::Kind::string) return fault.wrongType(name, "a string", node.kind);
    out = Secret(node.text.view());  // the earlier value, if any, is wiped
  } else if constexpr (IsVector<T>::value) {
    if (node.kind != Node::Kind::array) return fault.wrongType(name, "an array", node.kind);
    out.clear();
    for (const Node& item : node.items) apply(item, out.emplace_back(), name, fault);
  } else {
    static_assert(Record<T>, "a field must be a string, a Secret, a record or a vector of them");
    if (node.kind != Node::Kind::object) return fault.wrongType(name, "an object", node.kind);
    applyRecord(node, out, fault);
  }
}

template <Record R>
Result<void> decodeNode(const Result<Node>& node, R& out) {
  if (!node) return std::unexpected(node.error());
  if (node->kind == Node::Kind::null) return {};
  if (node->kind != Node::Kind::object)
    return fail(std::string("the JSON value is ") + kindName(node->kind) + ", not an object");
  Fault fault;
  applyRecord(*node, out, fault);
  if (fault.first) return std::unexpected(*fault.first);
  return {};
}

}  // namespace detail

template <detail::Record R>
Result<void> decodeOne(std::string_view text, R& out) {
  return detail::decodeNode(parseOne(text), out);
}

template <detail::Record R>
Result<void> decodeFirst(std::string_view text, R& out) {
  return detail::decodeNode(parseFirst(text), out);
}

}  // namespace quorvane::jsonx
