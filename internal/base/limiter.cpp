/*
 * Clearing a lease's owner pointer is what makes its unit go back only once.
 */
#include "internal/base/limiter.hpp"

namespace quorvane {

bool Limiter::tryAcquire(std::int64_t n) {
  std::int64_t have = free_.load();
  while (true) {
    if (n < 0 || n > have) return false;
    // A failed exchange reloads have, so the next round tests n against the current count.
    if (free_.compare_exchange_weak(have, have - n)) return true;
  }
}

Limiter::Lease& Limiter::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void Limiter::Lease::release() {
  if (owner_) owner_->release();
  owner_ = nullptr;
}

}  // namespace quorvane
