// A parsed JSON value that keeps every object member in the order it was
// written, repeated names included, so that the decoding rules (later member
// wins, null leaves a field alone) can be applied member by member.
//
// Two ways to parse, both on Boost.JSON's push parser:
//   parseOne   - the text must hold exactly one value, surrounded by nothing
//                but white space (the identity file);
//   parseFirst - reads the first complete value and ignores whatever follows
//                (control-plane answers).
// Error texts: input with no value at all -> "EOF"; input that ends inside
// the value -> "unexpected EOF"; other faults get a fixed sentence that never
// quotes the input.
//
// Every string value, and the parser's buffer for pieces of one, is held
// as a Secret: while a record with a secret field is decoded, its text
// passes through the tree, and the tree lets no copy of it go unwiped.
//
// Thread-safety: plain values and free functions; no shared state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/secret.hpp"

namespace quorvane::jsonx {

struct Node {
  enum class Kind { null, boolean, number, string, array, object };

  Kind kind = Kind::null;
  bool flag = false;                                  // boolean
  Secret text;                                        // string; number as written
  std::vector<Node> items;                            // array
  std::vector<std::pair<std::string, Node>> members;  // object, in order

  // Defined in node.cpp, where Node is complete: a member of type
  // std::pair<std::string, Node> cannot be destroyed or moved inside the
  // class's own definition under every standard library and compiler.
  // Move-only, as its texts are.
  Node() = default;
  Node(Node&&) noexcept;
  Node& operator=(Node&&) noexcept;
  ~Node();
};

// Name of a kind for error sentences ("a string", "an object", ...).
const char* kindName(Node::Kind kind);

Result<Node> parseOne(std::string_view text);
Result<Node> parseFirst(std::string_view text);

}  // namespace quorvane::jsonx
