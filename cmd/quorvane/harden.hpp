// Process-wide protection of the secrets the agent holds in memory (the
// bearer credential, the enrollment token, the WireGuard private key).
#pragma once

namespace quorvane {

// Makes sure a crash writes no core file anywhere: the core size limit
// becomes 0 and the process is marked not dumpable, which also stops a
// core handler that the system pipes dumps to and keeps other processes of
// the same user from attaching to it or reading its memory. Called once at
// the start of main; failures change nothing the program relies on and are
// ignored.
void hardenProcess();

}  // namespace quorvane
