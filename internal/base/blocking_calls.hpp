// Blocking work (such as the file server's control-plane calls on
// libcurl), kept off the I/O threads on a few threads of its own, bounded and
// cancellable: a flood of requests cannot queue up unbounded work, work for
// a connection that went away is dropped before it starts, and stop()
// drops everything that has not started yet.
//
// Thread-safety: submit, stop, stopped, outstanding and drain may be called
// from any thread. Destroying the object waits for work that is running;
// call it only after drain() succeeded or when that is acceptable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "internal/base/limiter.hpp"

namespace quorvane {

class BlockingCalls {
 public:
  // `threads` run the work; at most `limit` items are queued or running at
  // once.
  BlockingCalls(std::size_t threads, std::size_t limit);
  ~BlockingCalls();
  BlockingCalls(const BlockingCalls&) = delete;
  BlockingCalls& operator=(const BlockingCalls&) = delete;

  // Queues `work`. Returns false, and drops `work` unrun, when `limit`
  // items are already queued or running or after stop(). Queued work whose
  // `cancelled` flag is set when its turn comes, or that is still queued
  // at stop(), is dropped unrun; `work` is destroyed on a pool thread or
  // with this object.
  bool submit(std::shared_ptr<const std::atomic<bool>> cancelled, std::function<void()> work);

  // Refuses new work and drops queued work. Running work goes on; what
  // makes it end early is the caller's business.
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }

  // Items queued or running.
  std::size_t outstanding() const { return static_cast<std::size_t>(outstanding_.inUse()); }

  // Waits until nothing is queued or running, at most `limit`. Returns
  // true when that point was reached.
  bool drain(std::chrono::milliseconds limit) const;

 private:
  Limiter outstanding_;  // one lease per item queued or running
  std::atomic<bool> stopped_{false};
  boost::asio::thread_pool pool_;  // last: its threads end before the counters go
};

}  // namespace quorvane
