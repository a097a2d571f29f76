#include "internal/httpx/body.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <ostream>
#include <utility>

namespace quorvane::httpx {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// n bytes (rounded up to whole pages) starting on a 2 MiB boundary: a
// mapping 2 MiB larger than needed, of which the ends are given back.
char* mapAligned(std::size_t n) {
  const std::size_t length = roundUp(n, kPage);
  const std::size_t wide = length + kHugePage;
  void* p = ::mmap(nullptr, wide, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(p);
  auto aligned = roundUp(start, kHugePage);
  if (aligned > start) ::munmap(p, aligned - start);
  const std::size_t tail = start + wide - (aligned + length);
  if (tail > 0) ::munmap(reinterpret_cast<char*>(aligned + length), tail);
  // Only whole huge pages: a huge page for the last partial one would make
  // up to 2 MiB resident that the body never uses. Refused advice (no huge
  // pages on this system) leaves ordinary pages, which work the same.
  const std::size_t whole = length / kHugePage * kHugePage;
  if (whole > 0) (void)::madvise(reinterpret_cast<char*>(aligned), whole, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

// Mappings of bodies that have gone, kept for the next large bodies while
// other large bodies are still live: a fresh mapping costs a page fault and
// a cleared page for every page a body fills (several milliseconds for
// 8 MiB), where a kept one is already in place. When the last large body
// goes, every kept mapping is given back, so that an idle agent holds none.
// Meanwhile the kernel may take a kept mapping's pages whenever it needs
// memory (MADV_FREE); a body then finds zero pages there, which it
// overwrites anyway.
class Kept {
 public:
  // A mapping of `length` bytes for a new body: a kept one if there is,
  // else a fresh one (std::bad_alloc when there is none to be had).
  char* take(std::size_t length) {
    std::lock_guard lock(mutex_);
    char* p = nullptr;
    for (auto& m : maps_) {
      if (m.at && m.length == length) {
        p = std::exchange(m.at, nullptr);
        break;
      }
    }
    if (!p) p = mapAligned(length);
    ++live_;
    return p;
  }
  // Takes back the mapping of a body that has gone; false when the caller
  // must unmap it.
  bool give(char* p, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (--live_ == 0) {
      for (auto& m : maps_) {
        if (m.at) ::munmap(std::exchange(m.at, nullptr), m.length);
      }
      return false;
    }
    for (auto& m : maps_) {
      if (!m.at) {
        (void)::madvise(p, length, MADV_FREE);
        m = {p, length};
        return true;
      }
    }
    return false;
  }

 private:
  struct Mapping {
    char* at = nullptr;
    std::size_t length = 0;
  };
  std::mutex mutex_;
  std::size_t live_ = 0;
  std::array<Mapping, 4> maps_;
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

void Body::Unmap::operator()(char* p) const {
  if (!kept().give(p, length)) ::munmap(p, length);
}

Body Body::sized(std::size_t n) {
  Body b;
  if (n < kOwnMappingFrom) {
    // Every byte is written by the caller before it is read. The operation
    // returns n, not its second argument: libstdc++ 12 passes the new
    // capacity there, which exceeds n when a short string grows.
    b.small_.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
    return b;
  }
  const std::size_t length = roundUp(n, kHugePage);
  b.big_ = std::unique_ptr<char, Unmap>(kept().take(length), Unmap{length});
  b.bigSize_ = n;
  return b;
}

std::ostream& operator<<(std::ostream& os, const Body& b) { return os << b.view(); }

}  // namespace quorvane::httpx
