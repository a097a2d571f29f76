// The fuzz build's way into the carriage without TLS (the product reaches
// the gateway over TLS alone): the rest of dial() over `socket`, a TCP
// connection already open to the gateway. The same upgrade request and
// answer checks and the same Connection (settings apply as in dial); a
// redirect fails. `host` is sent as the Host header, `resource` is the
// path and query.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/wsconn/ws_conn.hpp"

namespace quorvane::wsconn {

asio::awaitable<Result<std::unique_ptr<Connection>>> upgradeOverTcp(Context& ctx, asio::ip::tcp::socket socket,
                                                                    std::string host, std::string resource,
                                                                    HeaderList headers, DialSettings settings);

}  // namespace quorvane::wsconn
