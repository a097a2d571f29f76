/*
 * Limits glibc malloc to one arena; mallopt's result is deliberately dropped.
 */
#include "cmd/quorvane/allocator.hpp"

#include <malloc.h>

namespace quorvane {

void settleAllocator() {
  (void)::mallopt(M_ARENA_MAX, 1);
}

}  // namespace quorvane
