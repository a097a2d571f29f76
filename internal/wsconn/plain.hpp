// The fuzz build's way through the dial without TLS (the product reaches
// the gateway over TLS alone, and nothing else includes this header):
// dialChannel() with every step but TLS, the same URL rules, proxy,
// limits, redirects, upgrade request and answer checks; the "wss"/"https"
// addresses it accepts and follows are reached over plain TCP, and the
// channel it returns has no SSL object.
#pragma once

#include "internal/wsconn/dial.hpp"

namespace quorvane::wsconn {

asio::awaitable<Result<std::unique_ptr<Channel>>> dialPlainChannel(Context& ctx, std::string url,
                                                                   HeaderList headers,
                                                                   DialSettings settings);

}  // namespace quorvane::wsconn
