#include "internal/base/waiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Waiters parked on one timer stay parked until someone cancels it: a
// second waiter arriving must not wake the first (which, parking again,
// would wake the second, and so on without end).
TEST(Waiter, SharedTimerWakesOnlyOnCancel) {
  asio::io_context io;
  asio::steady_timer wake(io);
  bool done = false;
  int wakes = 0;
  int ended = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    while (!done) {
      if (co_await park(wake, kNoDeadline)) ++wakes;
    }
    ++ended;
  };
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, waiter(), asio::detached);
  // Bounded: a few rounds of whatever is ready; parked waiters leave nothing ready.
  for (int round = 0; round < 100; ++round) io.poll();
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(ended, 0);

  done = true;
  wake.cancel();
  for (int round = 0; round < 100 && ended < 3; ++round) io.poll();
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(ended, 3);
}

TEST(Waiter, DeadlineEndsTheWait) {
  asio::io_context io;
  asio::steady_timer wake(io);
  std::optional<bool> past, soon;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { past = co_await park(wake, Clock::now() - 1s); },
                 asio::detached);
  asio::steady_timer other(io);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { soon = co_await park(other, deadlineAfter(5ms)); },
                 asio::detached);
  io.run_for(5s);
  EXPECT_EQ(past, false);
  EXPECT_EQ(soon, false);
}

TEST(Waiter, DeadlineAfterSaturates) {
  EXPECT_EQ(deadlineAfter(std::chrono::nanoseconds::max()), kNoDeadline);
  const auto before = Clock::now();
  const auto d = deadlineAfter(1s);
  EXPECT_GE(d, before + 1s);
  EXPECT_LE(d, Clock::now() + 1s);
}

}  // namespace
}  // namespace quorvane
