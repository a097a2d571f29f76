#include "internal/httpx/request_target.hpp"

#include <boost/url/parse.hpp>

namespace quorvane::httpx {

namespace {

template <class Url>
std::string pathAndQuery(const Url& u) {
  std::string_view path = u.encoded_path();
  std::string_view query = u.has_query() ? std::string_view(u.encoded_query()) : std::string_view();
  // Built in one piece of known size: appending "?" and the query to a
  // string that may have been reassigned trips GCC 12's -Wrestrict.
  std::string out;
  out.reserve((path.empty() ? 1 : path.size()) + (query.empty() ? 0 : 1 + query.size()));
  out.append(path.empty() ? std::string_view("/") : path);
  if (!query.empty()) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// Origin-form as clients really send it: characters such as "|", "{", "^"
// or "[" unescaped. The path and the query are kept exactly as received;
// only a broken percent escape or a "#" in the path makes it malformed.
// (The head reader has already refused spaces and control bytes.)
Result<std::string> lenientOriginForm(std::string_view target) {
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '#') return fail("malformed request target");
    if (path[i] == '%' && (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2]))) {
      return fail("malformed request target");
    }
  }
  std::string out(path);
  if (q != std::string_view::npos && q + 1 < target.size()) {
    out.append(target.substr(q));
  }
  return out;
}

}  // namespace

Result<std::string> forwardTarget(std::string_view requestTarget) {
  if (requestTarget == "*") return std::string("*");
  if (!requestTarget.empty() && requestTarget.front() == '/') {
    auto u = boost::urls::parse_origin_form(requestTarget);
    if (!u) return lenientOriginForm(requestTarget);
    return pathAndQuery(*u);
  }
  auto u = boost::urls::parse_absolute_uri(requestTarget);
  if (!u || !(u->encoded_path().empty() || u->encoded_path().front() == '/')) {
    return fail("malformed request target");
  }
  return pathAndQuery(*u);
}

}  // namespace quorvane::httpx
