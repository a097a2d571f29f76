#include "internal/files/log.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>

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
  std::string line = logLineText(event, operation);
  const char* p = line.data();
  std::size_t left = line.size();
  // Bounded: a line is far below PIPE_BUF, so one write normally suffices.
  for (int tries = 0; left > 0 && tries < 16; ++tries) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace quorvane::files
