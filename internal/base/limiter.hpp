// A counting limiter: a fixed number of units, taken without waiting and
// given back by hand or by a lease. Used for budgets that are spent for
// good (the file server's transfer quota) and for slots that come back
// (transfer and stream slots, queued blocking calls).
//
// Thread-safety: every member may be called from any thread; the count is
// one atomic changed by compare-and-swap. A Lease is not shared between
// threads, but may be moved to another thread. The limiter must outlive
// its leases.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvane {

class Limiter {
 public:
  // One unit, held until the lease is destroyed or released. An empty
  // lease (default-made, moved from, or refused by tryLease) holds none.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    explicit operator bool() const { return owner_ != nullptr; }
    // Gives the unit back now; later calls do nothing.
    void release();

   private:
    friend class Limiter;
    explicit Lease(Limiter* owner) : owner_(owner) {}
    Limiter* owner_ = nullptr;
  };

  // `limit` units, all free. Requires: limit >= 0.
  explicit Limiter(std::int64_t limit) : limit_(limit), free_(limit) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes n units when at least n are free: true when taken. False, and
  // nothing taken, when n is negative or more than are free; n = 0 always
  // succeeds.
  bool tryAcquire(std::int64_t n = 1);
  // Gives n units back. Requires: they were taken.
  void release(std::int64_t n = 1) { free_.fetch_add(n); }
  // One unit as a lease, or an empty lease when none is free.
  Lease tryLease() { return tryAcquire() ? Lease(this) : Lease(); }

  std::int64_t limit() const { return limit_; }
  std::int64_t available() const { return free_.load(); }
  std::int64_t inUse() const { return limit_ - free_.load(); }

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> free_;
};

}  // namespace quorvane
