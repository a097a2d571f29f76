/*
 * Reads a one-time token from standard input, exchanges it for an enrollment answer, and joins
 * that answer with the request's server and the private key into an Identity. The token is sent as
 * the bearer credential of that one call. Storing the returned Identity is left to the caller.
 */
#include "internal/controlplane/enroll.hpp"

#include <unistd.h>

#include <span>

#include <boost/json/object.hpp>

#include "internal/base/fd.hpp"
#include "internal/base/sys_error.hpp"
#include "internal/base/utf8.hpp"
#include "internal/base/visible.hpp"
#include "internal/controlplane/answers.hpp"
#include "internal/controlplane/call.hpp"

namespace quorvane::controlplane {

namespace {

constexpr std::size_t kTokenInputLimit = 512;
constexpr std::size_t kTokenLength = 43;

}  // namespace

Result<Secret> readEnrollmentToken() {
  Secret input;
  input.resize(kTokenInputLimit);
  auto read = readAll(STDIN_FILENO, std::span<char>(input.data(), input.size()));
  if (!read) return sysError("read", "/dev/stdin", read.error());
  // Cut to the bytes actually read; otherwise the unused rest of the buffer would be trimmed and
  // measured with the token.
  input.resize(*read);
  Secret token(utf8::trimSpace(input.view()));
  if (token.size() != kTokenLength) return fail("expected a one-time enrollment token");
  return token;
}

Result<Identity> enrollDevice(const EnrollRequest& request, const Secret& token, Secret privateKey) {
  const boost::json::value body = boost::json::object{
      {"endpoint", request.endpoint}, {"name", request.name}, {"public_key", request.publicKey}};
  EnrollAnswer answer;
  if (auto called = call(request.server, "/api/enroll", token, &body, answer); !called)
    return std::unexpected(std::move(called.error()));

  // This runs after the call, so the token has already been sent when an answer is refused here.
  if (!isVisible(request.server) || !isVisible(answer.id) || !isVisible(answer.credential.view()) ||
      !isVisible(answer.address))
    return fail("the control plane's enrollment answer holds control characters; nothing was stored");

  return Identity{request.server, answer.id, std::move(answer.credential), std::move(privateKey), answer.address};
}

}  // namespace quorvane::controlplane
