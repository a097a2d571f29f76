// A failed system call as one sentence: the operation, what it acted on and
// the system's reason as the system words it, "open /x/device.json: File
// exists" or, with nothing to name, "close: Bad file descriptor". Every
// file-system and socket failure the program reports is worded this way.
//
// Thread-safety: pure functions (the reason is looked up thread-safely).
#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "internal/base/error.hpp"

namespace quorvane {

// The system's text for errno value `err` ("No such file or directory").
std::string sysReason(int err);

// "op subject: reason"; "op: reason" when subject is empty.
std::unexpected<Error> sysError(std::string_view op, std::string_view subject, int err);
// The same with an Asio/system error code's own text as the reason.
std::unexpected<Error> sysError(std::string_view op, std::string_view subject,
                                const boost::system::error_code& ec);
// The same with a reason that is not an errno value ("Not a regular file").
std::unexpected<Error> sysError(std::string_view op, std::string_view subject, std::string_view reason);

}  // namespace quorvane
