#include "internal/jsonx/node.hpp"

#include <boost/json/basic_parser_impl.hpp>

namespace quorvane::jsonx {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Builds a Node tree from the parser's events. Containers under
// construction live on an explicit stack of their own. The parser itself,
// and the release of a parsed Node, recurse once per nesting level: the
// depth limit below is what bounds the call stack (10000 levels
// fit in the default 8 MiB thread stack).
Node leaf(Node::Kind kind) {
  Node n;
  n.kind = kind;
  return n;
}

class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  Node root;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(Node::Kind::array); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(Node::Kind::object); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    part_.append({s.data(), s.size()});
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    Node n = leaf(Node::Kind::string);
    n.text = std::move(part_);  // leaves part_ empty
    n.text.append({s.data(), s.size()});
    return add(std::move(n));
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    part_.append({s.data(), s.size()});
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    // Member names are the records' own field names, never secrets.
    key_.assign(part_.view());
    key_.append(s.data(), s.size());
    part_.clear();
    return true;
  }
  bool on_number_part(json::string_view s, error_code&) {
    part_.append({s.data(), s.size()});
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, json::string_view s, error_code&) { return number(s); }
  bool on_double(double, json::string_view s, error_code&) { return number(s); }
  bool on_bool(bool b, error_code&) {
    Node n = leaf(Node::Kind::boolean);
    n.flag = b;
    return add(std::move(n));
  }
  bool on_null(error_code&) { return add(Node{}); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  bool number(json::string_view s) {
    Node n = leaf(Node::Kind::number);
    n.text = std::move(part_);  // leaves part_ empty
    n.text.append({s.data(), s.size()});
    return add(std::move(n));
  }
  bool open(Node::Kind kind) {
    // Remember the member name the container belongs to, if any.
    stack_.push_back({leaf(kind), std::move(key_)});
    key_.clear();
    return true;
  }
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(f.key);
    return add(std::move(f.node));
  }
  bool add(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else if (Node& top = stack_.back().node; top.kind == Node::Kind::array) {
      top.items.push_back(std::move(n));
    } else {
      top.members.emplace_back(std::move(key_), std::move(n));
      key_.clear();
    }
    return true;
  }

  struct Frame {
    Node node;
    std::string key;
  };
  std::vector<Frame> stack_;
  Secret part_;  // the pieces of a string, key or number the parser hands over before its end
  std::string key_;
};

json::parse_options options() {
  json::parse_options o;
  o.max_depth = 10000;
  o.allow_invalid_utf8 = true;
  return o;
}

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::unexpected<Error> parseError(const error_code& ec) {
  if (ec == json::error::incomplete) return fail("unexpected EOF", ErrorKind::endOfData);
  if (ec == json::error::too_deep) return fail("the JSON text is nested too deeply");
  return fail("the JSON text is malformed");
}

// Parses the first value of `text`; `used` receives the bytes consumed.
Result<Node> parsePrefix(std::string_view text, std::size_t& used) {
  if (onlySpace(text)) return fail("EOF", ErrorKind::endOfData);
  json::basic_parser<TreeBuilder> p(options());
  error_code ec;
  used = p.write_some(true, text.data(), text.size(), ec);
  if (!ec && !p.done()) {
    // Everything was consumed without finishing a value; a bare number at
    // the very end is only complete once the parser knows no more follows.
    p.write_some(false, nullptr, 0, ec);
  }
  if (ec) return parseError(ec);
  if (!p.done()) return fail("unexpected EOF", ErrorKind::endOfData);
  return std::move(p.handler().root);
}

}  // namespace

Node::Node(Node&&) noexcept = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

const char* kindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return "a boolean";
    case Node::Kind::number: return "a number";
    case Node::Kind::string: return "a string";
    case Node::Kind::array: return "an array";
    case Node::Kind::object: return "an object";
  }
  return "a value";
}

Result<Node> parseFirst(std::string_view text) {
  std::size_t used = 0;
  return parsePrefix(text, used);
}

Result<Node> parseOne(std::string_view text) {
  std::size_t used = 0;
  auto node = parsePrefix(text, used);
  if (!node) return node;
  if (!onlySpace(text.substr(std::min(used, text.size()))))
    return fail("the JSON text has more after its value");
  return node;
}

}  // namespace quorvane::jsonx
