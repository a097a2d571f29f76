// The bounded, cancellable pool of blocking work: its queue limit, the
// work dropped by a cancel flag or by stop(), and drain().
#include "internal/base/blocking_calls.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "tests/testkit/gate.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testkit::Gate;
using testkit::flag;

TEST(BlockingCalls, QueueIsBoundedAndCancelledWorkNeverRuns) {
  BlockingCalls calls(1, 3);
  Gate gate;
  std::atomic<int> ranB{0}, ranC{0}, ranD{0};
  auto cancelB = flag();
  EXPECT_TRUE(calls.submit(flag(), gate.hold()));
  EXPECT_TRUE(calls.submit(cancelB, [&] { ++ranB; }));
  EXPECT_TRUE(calls.submit(flag(), [&] { ++ranC; }));
  EXPECT_FALSE(calls.submit(flag(), [&] { ++ranD; })) << "a fourth item is over the limit";
  EXPECT_EQ(calls.outstanding(), 3u);

  cancelB->store(true);  // its connection went away while it waited
  gate.open = true;
  ASSERT_TRUE(calls.drain(10s));
  EXPECT_EQ(ranB.load(), 0);
  EXPECT_EQ(ranC.load(), 1);
  EXPECT_EQ(ranD.load(), 0);
  // Room again once the queue has drained.
  EXPECT_TRUE(calls.submit(flag(), [&] { ++ranD; }));
  ASSERT_TRUE(calls.drain(10s));
  EXPECT_EQ(ranD.load(), 1);
}

TEST(BlockingCalls, StopDropsQueuedWorkAndRefusesNewWork) {
  BlockingCalls calls(1, 8);
  Gate gate;
  std::atomic<int> ran{0};
  EXPECT_TRUE(calls.submit(flag(), gate.hold()));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(calls.submit(flag(), [&] { ++ran; }));
  ASSERT_TRUE(gate.waitStarted());
  calls.stop();
  EXPECT_FALSE(calls.submit(flag(), [&] { ++ran; }));
  EXPECT_FALSE(calls.drain(50ms)) << "the running item still holds its thread";
  gate.open = true;
  ASSERT_TRUE(calls.drain(10s));
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace quorvane
