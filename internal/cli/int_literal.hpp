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
// when the text is not such a literal (whatever its digits), or "value out
// of range" when it is a well-formed literal whose value does not fit in
// int64_t.
Result<std::int64_t> parseIntLiteral(std::string_view text);

}  // namespace quorvane::cli
