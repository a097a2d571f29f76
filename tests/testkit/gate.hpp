// Helpers for tests of work handed to other threads: a piece of work that
// holds its thread until the test opens a gate, and a fresh cancel flag.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace quorvane::testkit {

// Work that holds a pool thread until the gate opens (at most 10 s).
struct Gate {
  std::atomic<bool> started{false};
  std::atomic<bool> open{false};
  std::function<void()> hold() {
    return [this] {
      started = true;
      for (int i = 0; i < 1000 && !open.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  }
  // Bounded wait until the holding work runs (stop() drops work that has
  // not started).
  bool waitStarted() {
    for (int i = 0; i < 1000 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return started.load();
  }
};

// A cancel flag that is not set.
inline std::shared_ptr<std::atomic<bool>> flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace quorvane::testkit
