// Reading the request-target of an incoming request into the target the
// tunnel forwards: only the path (escaped as received) and the raw query are
// kept; an absolute-form target gives up its scheme, authority and any user
// information.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quorvane::httpx {

// On success returns the origin-form target: the escaped path ("/" when
// empty), then "?" and the raw query when the query is not empty ("*" stays
// "*"). On failure (not origin-form, absolute-form or "*") returns an error.
Result<std::string> forwardTarget(std::string_view requestTarget);

}  // namespace quorvane::httpx
