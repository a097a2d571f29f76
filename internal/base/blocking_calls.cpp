#include "internal/base/blocking_calls.hpp"

#include <thread>

#include <boost/asio/post.hpp>

namespace quorvane {

BlockingCalls::BlockingCalls(std::size_t threads, std::size_t limit)
    : outstanding_(static_cast<std::int64_t>(limit)), pool_(threads) {}

BlockingCalls::~BlockingCalls() {
  stop();
  pool_.join();
}

bool BlockingCalls::submit(std::shared_ptr<const std::atomic<bool>> cancelled, std::function<void()> work) {
  if (stopped()) return false;
  Limiter::Lease item = outstanding_.tryLease();
  if (!item) return false;
  boost::asio::post(pool_, [this, item = std::move(item), cancelled = std::move(cancelled),
                            work = std::move(work)]() mutable {
    if (!stopped() && !cancelled->load()) work();
    // Whatever the work held (its answer channel, copies of settings) goes
    // before the item counts as done.
    work = nullptr;
    item.release();
  });
  return true;
}

bool BlockingCalls::drain(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Bounded by the deadline; the pool has no completion signal to wait on.
  while (outstanding_.inUse() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quorvane
