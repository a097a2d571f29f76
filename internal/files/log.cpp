#include "internal/files/log.hpp"

#include <time.h>
#include <unistd.h>

#include "internal/base/fd.hpp"
#include "internal/files/times.hpp"

namespace quorvane::files {

std::string logLineText(std::string_view event, std::string_view operation) {
  std::string line = logStamp(::time(nullptr));
  line += " INFO ";
  line += event;
  line += " operation=";
  line += operation;
  line += '\n';
  return line;
}

void logLine(std::string_view event, std::string_view operation) {
  // A line is far below PIPE_BUF, so one write normally carries it whole. A
  // log line that cannot be written is dropped: the transfer it reports has
  // happened either way.
  (void)writeAll(STDERR_FILENO, logLineText(event, operation));
}

}  // namespace quorvane::files
