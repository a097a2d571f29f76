// The peer authorizer alone: the queue limit of its blocking checks, and
// the waits that end without a check because the client left or the
// checks were stopped.
#include "internal/files/peer_authorizer.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/testkit/gate.hpp"

namespace quorvane::files {
namespace {

using namespace std::chrono_literals;
using testkit::Gate;
using testkit::flag;

// A request as the authorizer sees it; `gone` plays the client leaving.
class FakeTransaction final : public Transaction {
 public:
  explicit FakeTransaction(std::string remote) : remote_(std::move(remote)) {}
  std::atomic<bool> gone{false};

  const http::request_header<>& head() const override { return head_; }
  const std::string& remoteAddress() const override { return remote_; }
  std::int64_t declaredLength() const override { return 0; }
  bool clientGone() const override { return gone.load(); }
  asio::awaitable<Result<std::size_t>> readBody(std::span<char>) override { co_return std::size_t{0}; }
  asio::awaitable<Result<void>> writeHead(http::response_header<>&) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> writeBody(std::string_view) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> sendFile(int, std::int64_t, std::int64_t) override { co_return Result<void>{}; }

 private:
  http::request_header<> head_;
  std::string remote_;
};

// A check that stands for the control plane: counts the calls that ran
// (a dropped one never does) and admits everyone.
struct CountingCheck {
  std::shared_ptr<std::atomic<int>> ran = std::make_shared<std::atomic<int>>(0);
  PeerCheck check() const {
    return [ran = ran](const std::string&) {
      ++*ran;
      return true;
    };
  }
};

TEST(PeerAuthorizer, RefusesWhenTheQueueIsFullAndDropsTheCallOfAClientThatLeft) {
  CountingCheck counted;
  BlockingCalls calls(1, 2);
  Gate gate;
  ASSERT_TRUE(calls.submit(flag(), gate.hold()));  // the one thread is busy
  auto authorize = peerAuthorizer(counted.check(), calls);

  asio::io_context io;
  FakeTransaction waiting("10.203.0.2:4000"), overflow("10.203.0.2:4001");
  std::optional<Admission> waited, overflowed;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { waited = co_await authorize(waiting); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { overflowed = co_await authorize(overflow); }, asio::detached);
  io.run_for(300ms);
  ASSERT_TRUE(overflowed.has_value()) << "a request that cannot be queued is answered at once";
  EXPECT_EQ(*overflowed, Admission::refused);
  EXPECT_FALSE(waited.has_value()) << "the queued request waits for its call";
  EXPECT_EQ(calls.outstanding(), 2u);

  waiting.gone = true;
  for (int i = 0; i < 50 && !waited; ++i) io.run_for(100ms);
  ASSERT_TRUE(waited.has_value()) << "a request whose client left stops waiting";
  EXPECT_EQ(*waited, Admission::abandoned) << "a dropped call refuses nobody";

  gate.open = true;
  ASSERT_TRUE(calls.drain(10s));
  EXPECT_EQ(counted.ran->load(), 0) << "the dropped check never ran";
}

TEST(PeerAuthorizer, StoppedCallsEndEveryWait) {
  CountingCheck counted;
  BlockingCalls calls(1, 4);
  Gate gate;
  ASSERT_TRUE(calls.submit(flag(), gate.hold()));
  auto authorize = peerAuthorizer(counted.check(), calls);
  asio::io_context io;
  FakeTransaction a("10.203.0.2:4000"), b("10.203.0.2:4001");
  std::optional<Admission> ra, rb;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { ra = co_await authorize(a); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { rb = co_await authorize(b); }, asio::detached);
  io.run_for(200ms);
  EXPECT_FALSE(ra || rb);
  calls.stop();
  for (int i = 0; i < 50 && !(ra && rb); ++i) io.run_for(100ms);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, Admission::abandoned);
  EXPECT_EQ(*rb, Admission::abandoned);
  gate.open = true;
  ASSERT_TRUE(calls.drain(10s));
  EXPECT_EQ(counted.ran->load(), 0);
}

}  // namespace
}  // namespace quorvane::files
