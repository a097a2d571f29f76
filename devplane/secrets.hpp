// Secret values of the stand-in: enrollment tokens and device credentials,
// and the checks applied to keys and bearers it receives.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quorvane::devplane {

// Returns 32 bytes from the system's secure random source as unpadded
// Base64url text (43 characters); on failure returns one sentence.
Result<std::string> randomToken();

// True when a and b are equal; for equal lengths the time taken does not
// depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// True when `text` is standard padded Base64 (44 characters) of exactly 32
// bytes, as a WireGuard public key is written.
bool isBase64Key32(std::string_view text);

// The credential after "Bearer " in an Authorization header value, or an
// empty view when the header has another form.
std::string_view bearerOf(std::string_view authorization);

}  // namespace quorvane::devplane
