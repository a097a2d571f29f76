// The process entry: run the dispatcher and turn its result into the exit
// status. Every command's failure arrives here as one sentence.
#include <sys/resource.h>

#include <cstdio>

#include "cmd/quorvane/run.hpp"

int main(int argc, char** argv) {
  // The process holds the bearer credential, the enrollment token and the
  // WireGuard private key in memory; a crash must not write them into a
  // core file wherever the system collects those. Lowering the limit
  // cannot fail for an unprivileged process, and nothing depends on it.
  const rlimit noCore{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);

  auto result = quorvane::run(argc, argv);
  if (!result) {
    std::fputs(result.error().message.c_str(), stderr);
    std::fputc('\n', stderr);
    return 1;
  }
  return 0;
}
