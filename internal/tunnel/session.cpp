/*
 * Opens one gateway connection and hands it to the session loop. The origin check, the dial and
 * the check of the multiplexer settings come in that order, and a failure in one returns its error
 * at once. The banner therefore goes out only for a connection the loop is about to use.
 */
#include "internal/tunnel/session.hpp"

#include <cstdio>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>

#include "internal/httpx/origin.hpp"
#include "internal/tunnel/session_loop.hpp"
#include "internal/wsconn/channel.hpp"

namespace quorvane::tunnel {

namespace {

namespace urls = boost::urls;

void announceOnStderr(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace

// An origin that does not parse would leave the host empty, hence the precondition. The ID "a b+c"
// becomes "a+b%2Bc": "+" is not in kKept, so a literal plus stays distinct from a space.
std::string gatewayAddress(std::string_view origin, std::string_view tunnelId) {
  auto url = urls::parse_uri(origin);
  std::string address = "wss://";
  if (url) address += std::string_view(url->encoded_host_and_port());
  address += "/api/agent/tunnel?id=";
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  constexpr urls::grammar::lut_chars kKept = urls::grammar::lut_chars(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~");
  address += urls::encode(tunnelId, kKept, opts);
  return address;
}

// Parameters come by value so that the coroutine frame owns them across suspensions.
asio::awaitable<Error> tunnelSession(std::shared_ptr<Agent> agent, std::string tunnelId,
                                     std::string server, Secret credential,
                                     SessionSettings settings) {
  if (!httpx::isHttpsOrigin(server)) co_return Error{"invalid control-plane origin"};

  // An unwiped copy that cannot be avoided: Beast keeps handshake headers as plain strings.
  std::string bearer = "Bearer ";
  bearer.append(credential.view());
  wsconn::HeaderList headers{{"Authorization", std::move(bearer)}};
  auto channel = co_await wsconn::dialChannel(agent->context, gatewayAddress(server, tunnelId),
                                              std::move(headers), settings.dial);
  if (!channel) co_return Error{"gateway connection unavailable or unauthorized"};
  if (auto valid = mux::validate(settings.mux); !valid) co_return valid.error();

  if (settings.announce)
    settings.announce(kConnectedBanner);
  else
    announceOnStderr(kConnectedBanner);
  // Awaiting here keeps this frame, and so settings, alive while the loop's coroutine refers to
  // it.
  co_return co_await runSessionLoop(std::move(agent), std::move(*channel), settings);
}

}  // namespace quorvane::tunnel
