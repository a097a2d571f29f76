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

// An authorizer whose call pool has one thread, held busy by a gated item
// so that every check queues behind it, and two requests waiting on it.
// The check stands for the control plane: it counts the checks that ran
// (a dropped one never does) and admits everyone.
struct TwoWaiting {
  explicit TwoWaiting(std::size_t queueLimit) : calls(1, queueLimit) {
    EXPECT_TRUE(calls.submit(flag(), gate.hold()));
    authorize = peerAuthorizer(
        [ran = ran](const std::string&) {
          ++*ran;
          return true;
        },
        calls);
    asio::co_spawn(io, [this]() -> asio::awaitable<void> { ra = co_await authorize(a); }, asio::detached);
    asio::co_spawn(io, [this]() -> asio::awaitable<void> { rb = co_await authorize(b); }, asio::detached);
  }
  // Opens the gate and waits for the pool to empty; true when the queued
  // checks were all dropped.
  bool noCheckRan() {
    gate.open = true;
    EXPECT_TRUE(calls.drain(10s));
    return ran->load() == 0;
  }

  std::shared_ptr<std::atomic<int>> ran = std::make_shared<std::atomic<int>>(0);
  BlockingCalls calls;
  Gate gate;
  Authorize authorize;
  asio::io_context io;
  FakeTransaction a{"10.203.0.2:4000"}, b{"10.203.0.2:4001"};
  std::optional<Admission> ra, rb;
};

TEST(PeerAuthorizer, RefusesWhenTheQueueIsFullAndDropsTheCallOfAClientThatLeft) {
  TwoWaiting t(2);  // room for the busy item and one check
  t.io.run_for(300ms);
  ASSERT_TRUE(t.rb.has_value()) << "a request that cannot be queued is answered at once";
  EXPECT_EQ(*t.rb, Admission::refused);
  EXPECT_FALSE(t.ra.has_value()) << "the queued request waits for its call";
  EXPECT_EQ(t.calls.outstanding(), 2u);

  t.a.gone = true;
  for (int i = 0; i < 50 && !t.ra; ++i) t.io.run_for(100ms);
  ASSERT_TRUE(t.ra.has_value()) << "a request whose client left stops waiting";
  EXPECT_EQ(*t.ra, Admission::abandoned) << "a dropped call refuses nobody";
  EXPECT_TRUE(t.noCheckRan()) << "the dropped check never ran";
}

TEST(PeerAuthorizer, StoppedCallsEndEveryWait) {
  TwoWaiting t(4);
  t.io.run_for(200ms);
  EXPECT_FALSE(t.ra || t.rb);
  t.calls.stop();
  for (int i = 0; i < 50 && !(t.ra && t.rb); ++i) t.io.run_for(100ms);
  ASSERT_TRUE(t.ra && t.rb);
  EXPECT_EQ(*t.ra, Admission::abandoned);
  EXPECT_EQ(*t.rb, Admission::abandoned);
  EXPECT_TRUE(t.noCheckRan());
}

}  // namespace
}  // namespace quorvane::files
