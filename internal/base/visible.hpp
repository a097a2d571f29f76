// Text that came from the network (a control plane's error text, an
// address, a name) shown on a terminal: every character that a terminal
// would act on instead of showing is written as a visible escape, so a
// server cannot set the window title, clear the screen or write to the
// clipboard through a message the agent prints.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// True for non-ASCII code points that are not shown as they are: C1
// controls (U+0080 to U+009F), spaces other than U+0020, line and
// paragraph separators, format characters (bidirectional overrides among
// them), private use and non-characters.
bool isHiddenCodePoint(char32_t cp);

// Returns text with C0 controls and DEL as \xNN (lower-case hex, "\x1b" for
// ESC, "\x0a" for a line feed), hidden code points as \uNNNN or \UNNNNNNNN
// ("\u009b"), and each byte of invalid UTF-8 as \xNN. Everything else,
// non-ASCII letters and the backslash included, is kept as it is, so
// ordinary text comes back unchanged.
std::string visible(std::string_view text);

// Appends visible(text) to out; with `quoted` (the form cli::quote puts
// between double quotes), backslash and double quote are escaped with a
// backslash and BEL, BS, FF, LF, CR, TAB and VT take their short escapes
// \a \b \f \n \r \t \v.
void appendVisible(std::string& out, std::string_view text, bool quoted);

// True when visible(text) == text: the text holds no control character,
// hidden code point or invalid UTF-8.
bool isVisible(std::string_view text);

}  // namespace quorvane
