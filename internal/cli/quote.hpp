// Double-quoted rendering of a text for messages and usage listings, the
// form used wherever a value is shown as QUOTED.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::cli {

// Returns text between double quotes. Backslash and double quote are
// escaped with a backslash; the control characters BEL, BS, FF, LF, CR, TAB
// and VT as \a \b \f \n \r \t \v; other bytes below 0x20 and DEL as \xNN.
// Valid UTF-8 sequences of printable characters are kept as they are;
// non-printable code points (C1 controls, non-ASCII spaces, line and
// paragraph separators, format characters, private-use and non-characters)
// become \uNNNN or \UNNNNNNNN. Each byte of invalid UTF-8 (including
// overlong forms and encoded surrogates) becomes \xNN, so the result is
// always valid UTF-8 and shows exactly which bytes the text held.
// Unassigned code points are not known to this function and are kept.
std::string quote(std::string_view text);

}  // namespace quorvane::cli
