// Memory allocator settings for the long-running agent commands.
#pragma once

namespace quorvane {

// One malloc arena for the whole process: the agent does its work on one
// thread, and a helper thread of its own would otherwise get an arena
// (and its memory) of its own. Blocks of 256 KiB and more (answer bodies,
// the connection's queues) are mapped on their own and unmapped when
// freed: by default the threshold rises after the first large block is
// freed, and four 8 MiB answers at once then leave holes in the heap that
// raise the peak by a fifth. Other freed memory goes back to the system
// when the tunnel is idle (see internal/tunnel/session.cpp). Call before
// the first thread starts; a failure leaves the default and is ignored.
void settleAllocator();

}  // namespace quorvane
