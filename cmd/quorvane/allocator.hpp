// Memory allocator settings for the long-running agent commands.
#pragma once

namespace quorvane {

// One malloc arena for the whole process (the agent does its work on one
// thread), and every block of 256 KiB or more in a mapping of its own that
// goes back to the system when it is freed. Without this the allocator
// raises its threshold after the first large block is freed and then keeps
// the memory of the largest answers forwarded so far (tens of MiB after a
// few 8 MiB answers) for the rest of the run. Call before the first
// thread starts; failures leave the defaults and are ignored.
void settleAllocator();

}  // namespace quorvane
