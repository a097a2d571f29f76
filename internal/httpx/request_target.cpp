#include "internal/httpx/request_target.hpp"

#include <boost/url/parse.hpp>

namespace quorvane::httpx {

namespace {

template <class Url>
std::string pathAndQuery(const Url& u) {
  std::string out(u.encoded_path());
  if (out.empty()) out = "/";
  if (u.has_query() && !u.encoded_query().empty()) {
    out.append("?").append(u.encoded_query());
  }
  return out;
}

}  // namespace

Result<std::string> forwardTarget(std::string_view requestTarget) {
  if (requestTarget == "*") return std::string("*");
  if (!requestTarget.empty() && requestTarget.front() == '/') {
    auto u = boost::urls::parse_origin_form(requestTarget);
    if (!u) return fail("malformed request target");
    return pathAndQuery(*u);
  }
  auto u = boost::urls::parse_absolute_uri(requestTarget);
  if (!u || !(u->encoded_path().empty() || u->encoded_path().front() == '/')) {
    return fail("malformed request target");
  }
  return pathAndQuery(*u);
}

}  // namespace quorvane::httpx
