#include "tests/testkit/freed_memory.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

namespace quorvane::testkit {
namespace {

// Every block carries its size in a header of the default new alignment,
// so delete knows how much to search.
constexpr std::size_t kHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// The marker lives here, not on the heap: a heap copy would be found as it
// is released.
char marker[256];
std::atomic<std::size_t> markerSize{0};  // 0: no scan
std::atomic<int> hits{0};

void* allocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return static_cast<char*>(block) + kHeader;
}

void release(void* p) noexcept {
  if (!p) return;
  char* block = static_cast<char*>(p) - kHeader;
  if (const std::size_t m = markerSize.load(std::memory_order_acquire)) {
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (::memmem(p, size, marker, m)) hits.fetch_add(1);
  }
  std::free(block);
}

}  // namespace

FreedMemoryScan::FreedMemoryScan(std::string_view m) {
  if (m.size() < 16 || m.size() >= sizeof marker) {
    ADD_FAILURE() << "a marker must have 16 to 255 bytes";
    return;
  }
  if (markerSize.load() != 0) ADD_FAILURE() << "one scan at a time";
  std::memcpy(marker, m.data(), m.size());
  hits.store(0);
  markerSize.store(m.size(), std::memory_order_release);
}

FreedMemoryScan::~FreedMemoryScan() { markerSize.store(0, std::memory_order_release); }

int FreedMemoryScan::found() const { return hits.load(); }

}  // namespace quorvane::testkit

// The replaced allocation functions: every form without an alignment
// argument, so that no block of ours is released by another allocator
// (AddressSanitizer brings forms of its own for those not replaced here).
void* operator new(std::size_t size) {
  if (void* p = quorvane::testkit::allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return quorvane::testkit::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return quorvane::testkit::allocate(size); }
void operator delete(void* p) noexcept { quorvane::testkit::release(p); }
void operator delete[](void* p) noexcept { quorvane::testkit::release(p); }
void operator delete(void* p, std::size_t) noexcept { quorvane::testkit::release(p); }
void operator delete[](void* p, std::size_t) noexcept { quorvane::testkit::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { quorvane::testkit::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { quorvane::testkit::release(p); }
