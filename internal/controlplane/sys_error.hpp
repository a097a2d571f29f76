// File-system failures as one readable sentence: the operation, the path and
// the system's reason in lower case, e.g. "open /x/device.json: file exists".
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace quorvane::controlplane {

std::unexpected<Error> sysError(const char* op, const std::string& path, int err);

}  // namespace quorvane::controlplane
