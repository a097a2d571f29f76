// Memory allocator settings for the long-running agent commands.
#pragma once

namespace quorvane {

// One malloc arena for the whole process: the agent does its work on one
// thread, and a helper thread of its own would otherwise get an arena
// (and its memory) of its own. Freed memory goes back to the system when
// the tunnel is idle (see internal/tunnel/session.cpp). Large blocks keep
// glibc's adaptive threshold: mapping each answer body on its own lowered
// the peak with four 8 MiB answers from 52 to 46 MiB, but its page faults
// doubled the CPU time per 8 MiB answer. Call before the first thread
// starts; a failure leaves the default and is ignored.
void settleAllocator();

}  // namespace quorvane
