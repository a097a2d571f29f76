// A whole tunnel run on the loopback: a gateway address where nothing
// listens, so that every session fails at once and the reconnect loop
// waits, and the interrupt that ends it.
#include "internal/tunnel/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "internal/tunnel/reconnect.hpp"
#include "tests/testkit/env_guard.hpp"

namespace quorvane::tunnel {
namespace {

// A loopback port that was free a moment ago: connecting to it is refused.
unsigned short closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct sigaction currentSigint() {
  struct sigaction now{};
  ::sigaction(SIGINT, nullptr, &now);
  return now;
}

TEST(RunAgent, FirstSigintEndsTheRunWithSuccessAndRestoresTheDefaultAction) {
  testkit::EnvGuard env;
  env.clearProxies();
  auto target = localTarget("http://127.0.0.1:9");
  ASSERT_TRUE(target);
  RunSettings run;
  run.tunnelId = "t1";
  run.server = "https://127.0.0.1:" + std::to_string(closedPort());
  run.credential = Secret("cred");
  run.target = *target;
  std::vector<std::string> lines;
  run.print = [&lines](std::string_view line) {
    lines.emplace_back(line);
    // The interrupt arrives while the loop waits to reconnect. Bounded: a
    // run that ignored it would reach the fourth line within 7 seconds.
    if (lines.size() == 1) ::kill(::getpid(), SIGINT);
    if (lines.size() > 3) {
      ADD_FAILURE() << "the interrupt did not end the run";
      std::abort();
    }
  };

  const auto result = runAgent(std::move(run));

  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], disconnectLine(kFirstDelay));
  EXPECT_EQ(currentSigint().sa_handler, SIG_DFL) << "a second Ctrl+C must end the process";
}

}  // namespace
}  // namespace quorvane::tunnel
