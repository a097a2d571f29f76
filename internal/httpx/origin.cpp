#include "internal/httpx/origin.hpp"

#include <boost/url/parse.hpp>

namespace quorvane::httpx {

bool isHttpsOrigin(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  // An empty "?" or "#" is refused too: appending a path to such an origin
  // would move the path into the query or fragment.
  return url && url->scheme_id() == boost::urls::scheme::https && !url->encoded_host().empty() &&
         !url->has_userinfo() && url->encoded_path().empty() && !url->has_query() &&
         !url->has_fragment();
}

}  // namespace quorvane::httpx
