// Reading of signed 64-bit integer literals as integer options accept them.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.hpp"

namespace quorvane::cli {

// Parses text as an optional '+' or '-' followed by decimal digits, "0x"
// and hex digits, "0b" and binary digits, "0o" and octal digits, or "0"
// and octal digits (prefix letters and hex digits in either case).
// On success returns the value. On failure returns the error "parse error"
// when the text is not such a literal, or "value out of range" when it is
// a literal (as far as it was read) whose value does not fit in int64_t.
// The text is read from left to right and the first of the two faults met
// decides the reason.
Result<std::int64_t> parseIntLiteral(std::string_view text);

}  // namespace quorvane::cli
