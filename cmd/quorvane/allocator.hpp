// Memory allocator settings for the long-running agent commands.
#pragma once

namespace quorvane {

// One malloc arena for the whole process: the agent does its work on one
// thread, and a helper thread of its own would otherwise get an arena
// (and its memory) of its own. Freed memory goes back to the system when
// the tunnel is idle (see internal/tunnel/session.cpp). Call before the
// first thread starts; a failure leaves the default and is ignored.
void settleAllocator();

}  // namespace quorvane
