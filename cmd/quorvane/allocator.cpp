#include "cmd/quorvane/allocator.hpp"

#include <malloc.h>

namespace quorvane {

void settleAllocator() {
  (void)::mallopt(M_ARENA_MAX, 1);
  // A fixed threshold also turns off glibc's dynamic raising of it.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 512 * 1024);
}

}  // namespace quorvane
