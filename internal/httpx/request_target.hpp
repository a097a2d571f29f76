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
// "*"). An origin-form target keeps characters that URI syntax would have
// escaped (such as "|" or "{") as received. On failure (not origin-form,
// absolute-form or "*"; a broken percent escape or a "#" in the path)
// returns an error.
Result<std::string> forwardTarget(std::string_view requestTarget);

}  // namespace quorvane::httpx
