// The peer authorizer of `files-serve`: admits a file request only when the
// control plane's current peer list names the allowed device at exactly the
// address the request comes from. One control-plane call per request,
// nothing cached; any failure refuses.
//
// Thread-safety: the returned callback only reads values fixed at creation
// and may run concurrently. The blocking control-plane call runs on
// `blockingPool`, never on the server's I/O threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "internal/files/handler.hpp"

namespace quorvane {

// The host part of "host:port" or "[host]:port"; nothing when the text is
// not of that form.
std::optional<std::string> splitHost(std::string_view hostPort);

files::Authorize peerAuthorizer(std::string origin, std::string credential, std::string allowedDevice,
                                boost::asio::any_io_executor blockingPool);

}  // namespace quorvane
