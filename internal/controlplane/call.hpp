// `call`: the one function through which the agent sends a request to the
// control plane's HTTPS API.
//
// call(origin, path, credential, body, answer):
//   1. The origin must be an https URL (scheme in any letter case) with a
//      non-empty host, an optional port and nothing else: no user
//      information, path (not even "/"), query or fragment. Otherwise it
//      fails with "server must be an HTTPS origin" and sends nothing.
//   2. With a body, POSTs its compact JSON encoding; without, GETs. The URL
//      is origin + path exactly as given. "Authorization: Bearer
//      <credential>" and "Content-Type: application/json" go with every
//      request; see transport.hpp for time, size and TLS settings.
//   3. No answer header -> "cannot reach control plane; check connectivity
//      and HTTPS certificate" (the cause is not shown).
//   4. Status below 300: the first JSON value of the body (read up to
//      1 MiB, as if the body ended there) is decoded into `answer` by the
//      rules of jsonx/decode.hpp; its errors come back unchanged ("EOF" for
//      an empty body, "unexpected EOF" for a cut value). A connection
//      failure while reading the body yields that failure's sentence.
//   5. Status 300 or above (redirects included, never followed): fails with
//      "request rejected (<status>): <error>", where <error> is the body's
//      "error" member or empty, with its control characters made visible
//      (base/visible.hpp).
// The messages are final user messages; callers return them unchanged.
// The credential (the identity's, or the one-time enrollment token) and the
// answer body are Secrets all the way (transport.hpp); request bodies carry
// no secret and are plain text.
//
// Thread-safety: may run in several threads at once; connections are reused
// across calls.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/base/error.hpp"
#include "internal/controlplane/transport.hpp"
#include "internal/jsonx/decode.hpp"

namespace quorvane::controlplane {

// Succeeds when origin is an acceptable control-plane origin (step 1).
Result<void> checkOrigin(std::string_view origin);

// Steps 1-3 and 5: returns the body of a success answer, or the error.
Result<Exchange> fetch(Transport& transport, std::string_view origin, std::string_view path,
                       const Secret& credential, const boost::json::value* body);

template <class R>
Result<void> call(Transport& transport, std::string_view origin, std::string_view path,
                  const Secret& credential, const boost::json::value* body, R& answer) {
  auto ex = fetch(transport, origin, path, credential, body);
  if (!ex) return std::unexpected(ex.error());
  auto decoded = jsonx::decodeFirst(ex->body.view(), answer);
  // A read failure matters only when the value is incomplete without it.
  if (ex->readError && !decoded && decoded.error().kind == ErrorKind::endOfData)
    return std::unexpected(*ex->readError);
  return decoded;
}

template <class R>
Result<void> call(std::string_view origin, std::string_view path, const Secret& credential,
                  const boost::json::value* body, R& answer) {
  return call(Transport::shared(), origin, path, credential, body, answer);
}

}  // namespace quorvane::controlplane
