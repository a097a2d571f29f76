#include "cmd/quorvane/harden.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace quorvane {

void hardenProcess() {
  // Lowering the limit cannot fail for an unprivileged process.
  const rlimit noCore{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
  // With core_pattern piping to a handler the kernel ignores the limit
  // above; a process that is not dumpable gets no core at all. This also
  // keeps ptrace and /proc/PID/mem of same-user processes away from it.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace quorvane
