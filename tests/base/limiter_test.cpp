// The counting limiter: how many units and leases each limit grants, the
// refusals, a lease's way back (scope exit, release, move), and the count
// under contention.
#include "internal/base/limiter.hpp"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(Limiter, GrantsExactlyTheLimitThenRefuses) {
  // With limit 0 the granting loop is skipped and the very first request must be refused.
  for (const std::int64_t limit : {0, 1, 4}) {
    SCOPED_TRACE(limit);
    Limiter l(limit);
    std::vector<Limiter::Lease> held;
    for (std::int64_t i = 0; i < limit; ++i) {
      held.push_back(l.tryLease());
      EXPECT_TRUE(held.back());
    }
    // The refused lease is a temporary destroyed at once; if it gave a unit back, available()
    // below would not be 0.
    EXPECT_FALSE(l.tryLease()) << "one more than the limit";
    EXPECT_FALSE(l.tryAcquire());
    EXPECT_EQ(l.inUse(), limit);
    EXPECT_EQ(l.available(), 0);
    held.clear();
    EXPECT_EQ(l.available(), limit) << "every lease came back at its end";
  }
}

TEST(Limiter, TakesAmountsAsABudget) {
  struct Case {
    std::int64_t limit, take;
    bool taken;
    std::int64_t left;
  };
  // An amount is taken whole or not at all: 11 from 10 leaves 10. Zero succeeds even on an empty
  // budget, and -1 is refused, as taking it would raise the budget.
  for (const Case& c : {Case{10, 0, true, 10}, Case{10, 10, true, 0}, Case{10, 11, false, 10},
                        Case{10, -1, false, 10}, Case{0, 0, true, 0}, Case{0, 1, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.limit << " take " << c.take);
    Limiter l(c.limit);
    EXPECT_EQ(l.tryAcquire(c.take), c.taken);
    EXPECT_EQ(l.available(), c.left);
  }
  Limiter l(3);
  ASSERT_TRUE(l.tryAcquire(3));
  // Units taken without a lease are returned by hand, here two of three.
  l.release(2);
  EXPECT_EQ(l.available(), 2);
}

TEST(Limiter, ALeaseGivesItsUnitBackOnceWhereverItEnds) {
  Limiter l(1);
  {
    Limiter::Lease a = l.tryLease();
    ASSERT_TRUE(a);
    Limiter::Lease b = std::move(a);
    EXPECT_FALSE(a) << "a moved-from lease holds nothing";
    EXPECT_TRUE(b);
    EXPECT_EQ(l.available(), 0) << "moving is not releasing";
    Limiter::Lease c;
    c = std::move(b);
    EXPECT_EQ(l.available(), 0);
  }
  EXPECT_EQ(l.available(), 1) << "released once at scope exit";

  Limiter::Lease d = l.tryLease();
  d.release();
  EXPECT_EQ(l.available(), 1);
  d.release();
  EXPECT_EQ(l.available(), 1) << "a second release gives nothing back";
  // e takes the only unit, so f is empty and the assignment below leaves both without one.
  Limiter::Lease e = l.tryLease();
  Limiter::Lease f = l.tryLease();
  EXPECT_FALSE(f);
  e = std::move(f);  // assigning over a held lease releases it
  EXPECT_EQ(l.available(), 1);
}

TEST(Limiter, NeverGrantsMoreThanTheLimitUnderContention) {
  Limiter l(3);
  std::atomic<int> holding{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        Limiter::Lease lease = l.tryLease();
        if (!lease) continue;
        // Counted after the lease is granted and uncounted before it ends, so holding never
        // exceeds the leases really out.
        const int now = ++holding;
        // Raises the recorded maximum; a failed exchange reloads m, and the loop ends once m is at
        // least now.
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        --holding;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  // After the joins no lease is left, so a lost or doubled return would show here.
  EXPECT_EQ(l.available(), 3);
}

}  // namespace
}  // namespace quorvane
