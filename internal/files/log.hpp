// The file server's log: one line per completed download, upload or delete
// on standard error, "2006/01/02 15:04:05 INFO <event> operation=<op>" in
// local time. Each line is written with a single write so lines from
// concurrent requests never interleave. Nothing else (path, size, peer,
// status) is ever logged.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::files {

// The line for `event` and `operation` at the current time, line feed
// included.
std::string logLineText(std::string_view event, std::string_view operation);

// Writes that line to standard error.
void logLine(std::string_view event, std::string_view operation);

}  // namespace quorvane::files
