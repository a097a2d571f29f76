#include "internal/controlplane/call.hpp"

#include "internal/base/visible.hpp"
#include "internal/controlplane/answers.hpp"
#include "internal/httpx/origin.hpp"
#include "internal/jsonx/encode.hpp"

namespace quorvane::controlplane {

Result<void> checkOrigin(std::string_view origin) {
  if (!httpx::isHttpsOrigin(origin)) return fail("server must be an HTTPS origin");
  return {};
}

Result<Exchange> fetch(Transport& transport, std::string_view origin, std::string_view path,
                       const Secret& credential, const boost::json::value* body) {
  if (auto ok = checkOrigin(origin); !ok) return std::unexpected(ok.error());
  std::string url(origin);
  url.append(path);
  std::string encoded;
  if (body) encoded = jsonx::encode(*body);
  auto ex = transport.send(url, credential, body ? &encoded : nullptr);
  if (!ex) return ex;
  if (ex->status >= 300) {
    ErrorAnswer rejection;
    (void)jsonx::decodeFirst(ex->body.view(), rejection);  // a body without JSON leaves it empty
    // The server's text ends up on the user's terminal: its control
    // characters are shown, never acted on.
    return fail("request rejected (" + std::to_string(ex->status) + "): " + visible(rejection.error));
  }
  return ex;
}

}  // namespace quorvane::controlplane
