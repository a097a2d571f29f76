// The header set of every HTTP message the tunnel reads or writes: header
// names in canonical form ("x-real-ip" -> "X-Real-Ip") mapped to the ordered
// list of their values. Names are kept sorted, which is the order in which
// the message writers put them on the wire.
//
// Names given to the methods are brought into canonical form on the stack
// (or viewed as they are when already canonical): looking a name up or
// removing it allocates nothing.
//
// Plain value type; not thread-safe, like any std container.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>

namespace quorvane::httpx {

// Returns name in canonical form: the first letter and every letter after a
// hyphen in upper case, all other letters in lower case. A name holding a
// byte that header names may not contain (a space, for one) is returned
// unchanged.
std::string canonicalHeaderKey(std::string_view name);

// True when name is a non-empty token (the characters RFC 9110 allows in a
// field name).
bool validHeaderName(std::string_view name);

// A value as the writers put it on a line: every CR or LF becomes a space,
// then surrounding spaces and tabs are trimmed.
std::string cleanHeaderValue(std::string_view value);
// The same, appended to out without a string of its own.
void appendCleanHeaderValue(std::string& out, std::string_view value);

class HeaderSet {
 public:
  // One contiguous sorted array of names, each with its first value in
  // place: a message's dozen headers cost a few allocations, not three
  // each.
  using Values = boost::container::small_vector<std::string, 1>;
  using Map = boost::container::flat_map<std::string, Values, std::less<>>;

  // Appends value to the values of name (brought into canonical form).
  void add(std::string_view name, std::string value);
  // Adds every (name, value) pair, in order, as add() would one by one, but
  // sorts the names once instead of moving the set's entries for each.
  void addAll(std::span<const std::pair<std::string_view, std::string_view>> fields);
  // Replaces every value of name by the single value.
  void set(std::string_view name, std::string value);
  // Removes name with all its values; nothing happens when it is absent.
  void del(std::string_view name);
  // Removes every name (canonical, as stored) for which pred holds, in one pass.
  template <class Pred>
  void eraseIf(Pred pred) {
    for (auto it = map_.begin(); it != map_.end();) {
      it = pred(std::string_view(it->first)) ? map_.erase(it) : it + 1;
    }
  }
  // The first value of name, or "" when name is absent.
  std::string get(std::string_view name) const;
  // The same as a view into the set, valid until the set changes.
  std::string_view first(std::string_view name) const;
  // The values of name, or nullptr when name is absent.
  const Values* values(std::string_view name) const;
  bool has(std::string_view name) const;

  // The sum over all names of the name's length plus the lengths of all its
  // values; a name counts once however many values it has.
  std::size_t size() const;

  bool empty() const { return map_.empty(); }
  // Names in ascending order with their values in stored order.
  const Map& entries() const { return map_; }

  bool operator==(const HeaderSet&) const = default;

 private:
  Map map_;
};

}  // namespace quorvane::httpx
