#include "internal/tunnel/reconnect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace quorvane::tunnel {
namespace {

using namespace std::chrono_literals;

// Drives the loop with a clock that moves only when a session or a wait
// says so: each session "lasts" the next duration of `sessions`, and the
// agent context ends when they run out (during the session) or, with
// endInWait, during the wait that follows the last one.
struct FakeRun {
  std::vector<std::chrono::seconds> sessions;
  bool endInWait = false;
  Context agent;
  Clock::time_point now{};
  std::size_t next = 0;
  std::vector<std::string> lines;
  std::vector<std::chrono::seconds> waits;

  void run() {
    asio::io_context io;
    LoopHooks hooks;
    hooks.now = [this] { return now; };
    hooks.session = [this]() -> asio::awaitable<void> {
      if (next == sessions.size()) {
        agent.cancel();  // an interrupt during the session
        co_return;
      }
      now += sessions[next++];
      co_return;
    };
    hooks.sleep = [this](std::chrono::seconds d) -> asio::awaitable<void> {
      waits.push_back(d);
      if (endInWait && next == sessions.size()) agent.cancel();
      now += d;
      co_return;
    };
    hooks.print = [this](std::string_view line) { lines.emplace_back(line); };
    asio::co_spawn(io, reconnectLoop(agent, std::move(hooks)), asio::detached);
    io.run();
  }

  // The delay each disconnect line names, as the number before "s.".
  std::vector<std::string> delays() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      auto at = l.find("in ") + 3;
      out.push_back(l.substr(at, l.find("s.", at) - at));
    }
    return out;
  }
};

TEST(ReconnectLoop, DelaysDoubleUpToThirtySeconds) {
  FakeRun r;
  r.sessions.assign(8, 0s);
  r.run();
  EXPECT_EQ(r.delays(), (std::vector<std::string>{"1", "2", "4", "8", "16", "30", "30", "30"}));
  EXPECT_EQ(r.lines.front(), "Tunnel disconnected; reconnecting in 1s. Ctrl+C stops the agent.");
  EXPECT_EQ(r.waits.size(), 8u);
}

TEST(ReconnectLoop, OnlyASessionOfMoreThanThirtySecondsResetsTheDelay) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> sessions;
    std::vector<std::string> delays;
  } cases[] = {
      {"31 s resets, the next quick failure doubles", {0s, 0s, 0s, 31s, 0s}, {"1", "2", "4", "1", "2"}},
      {"30 s exactly does not count", {0s, 0s, 30s}, {"1", "2", "4"}},
      {"20 s leaves the delay unchanged", {0s, 20s, 0s}, {"1", "2", "4"}},
      {"a long session after the cap", {0s, 0s, 0s, 0s, 0s, 0s, 45s}, {"1", "2", "4", "8", "16", "30", "1"}},
  };
  for (const auto& c : cases) {
    FakeRun r;
    r.sessions = c.sessions;
    r.run();
    EXPECT_EQ(r.delays(), c.delays) << c.name;
  }
}

TEST(ReconnectLoop, AnInterruptWritesNothingMore) {
  FakeRun during;  // ends inside the third session: two lines only
  during.sessions = {0s, 0s};
  during.run();
  EXPECT_EQ(during.lines.size(), 2u);
  EXPECT_EQ(during.next, 2u);

  FakeRun waiting;  // ends inside the wait after the second session
  waiting.sessions = {0s, 0s};
  waiting.endInWait = true;
  waiting.run();
  EXPECT_EQ(waiting.lines.size(), 2u);
  EXPECT_EQ(waiting.waits.size(), 2u);
}

TEST(ReconnectLoop, SleepEndsAtOnceWhenTheAgentEnds) {
  asio::io_context io;
  Context agent;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleepUnlessEnded(agent, 30s);
    done = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(done);
  auto start = Clock::now();
  agent.cancel();
  io.run_for(5s);
  EXPECT_TRUE(done);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace quorvane::tunnel
