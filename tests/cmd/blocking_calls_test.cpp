/*
 * Checks a bounded pool for blocking work, and the peer authorizer that queues its calls there, by
 * parking the pool's single thread on a gate. While the gate is shut, later items stay queued, so
 * a test can cancel, overflow or stop the queue at a known moment. It then opens the gate and
 * drains the pool before the final counts are read. The authorizer tests run coroutines on an
 * io_context in the test's own thread, and a loopback listener shows whether a call ever
 * connected.
 */
#include "cmd/quorvane/blocking_calls.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cmd/quorvane/files_authorizer.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Work that holds a pool thread until the gate opens (at most 10 s).
struct Gate {
  std::atomic<bool> started{false};
  std::atomic<bool> open{false};
  // The closure keeps a pointer to this Gate, so the gate must outlive the work. The drain that
  // closes each test waits for the work to finish before the gate leaves scope.
  std::function<void()> hold() {
    return [this] {
      started = true;
      for (int i = 0; i < 1000 && !open.load(); ++i) std::this_thread::sleep_for(10ms);
    };
  }
  // Bounded wait until the holding work runs (stop() drops work that has
  // not started).
  bool waitStarted() {
    // Up to 1000 rounds of 1 ms, so about a second. The flag is read once more afterwards, so a
    // start during the last sleep still counts.
    for (int i = 0; i < 1000 && !started.load(); ++i) std::this_thread::sleep_for(1ms);
    return started.load();
  }
};

// Each call makes a separate cancel flag. An item submitted with a bare flag() can't be cancelled
// by the test, because nobody here keeps the pointer.
std::shared_ptr<std::atomic<bool>> flag() { return std::make_shared<std::atomic<bool>>(false); }

TEST(BlockingCalls, QueueIsBoundedAndCancelledWorkNeverRuns) {
  // One thread and room for three items. The limit covers the running item too: the gate's work, B
  // and C make 3, so D is refused.
  BlockingCalls calls(1, 3);
  Gate gate;
  std::atomic<int> ranB{0}, ranC{0}, ranD{0};
  auto cancelB = flag();
  EXPECT_TRUE(calls.submit(flag(), gate.hold()));
  EXPECT_TRUE(calls.submit(cancelB, [&] { ++ranB; }));
  EXPECT_TRUE(calls.submit(flag(), [&] { ++ranC; }));
  EXPECT_FALSE(calls.submit(flag(), [&] { ++ranD; })) << "a fourth item is over the limit";
  EXPECT_EQ(calls.outstanding(), 3u);

  // Set while B is still behind the gate's work on the only thread; after the gate opens, B could
  // already have run.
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
  // A drain that times out returns false, and the same call succeeds once the gate opens.
  EXPECT_FALSE(calls.drain(50ms)) << "the running item still holds its thread";
  gate.open = true;
  ASSERT_TRUE(calls.drain(10s));
  EXPECT_EQ(ran.load(), 0);
}

// A request as the authorizer sees it; `gone` plays the client leaving.
class FakeTransaction final : public files::Transaction {
 public:
  explicit FakeTransaction(std::string remote) : remote_(std::move(remote)) {}
  std::atomic<bool> gone{false};

  const files::http::request_header<>& head() const override { return head_; }
  const std::string& remoteAddress() const override { return remote_; }
  std::int64_t declaredLength() const override { return 0; }
  bool clientGone() const override { return gone.load(); }
  asio::awaitable<Result<std::size_t>> readBody(std::span<char>) override { co_return std::size_t{0}; }
  asio::awaitable<Result<void>> writeHead(files::http::response_header<>&) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> writeBody(std::string_view) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> sendFile(int, std::int64_t, std::int64_t) override { co_return Result<void>{}; }

 private:
  files::http::request_header<> head_;
  std::string remote_;
};

// A listening socket that stands for the control plane: a call that runs
// connects to it, a dropped one never does.
struct Listener {
  // Non-blocking, so that accept() fails at once when no connection is pending, which is what ends
  // the loop in connectionsSoFar().
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initializer, so the kernel picks a free one at bind;
    // getsockname reads it back.
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // The kernel completes connections into the backlog without an accept, so counting afterwards is
  // enough. Counted connections are closed and don't show up in a second call.
  int connectionsSoFar() {
    int n = 0;
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }
};

TEST(PeerAuthorizer, RefusesWhenTheQueueIsFullAndDropsTheCallOfAClientThatLeft) {
  Listener plane;
  // The gate's work takes one of the two places and the first request the other, so the second
  // request finds the queue full. The order of the two co_spawn calls decides which is which.
  BlockingCalls calls(1, 2);
  Gate gate;
  ASSERT_TRUE(calls.submit(flag(), gate.hold()));  // the one thread is busy
  auto authorize = peerAuthorizer("https://127.0.0.1:" + std::to_string(plane.port), Secret("cred"), "dev", calls);

  asio::io_context io;
  FakeTransaction waiting("10.203.0.2:4000"), overflow("10.203.0.2:4001");
  std::optional<files::Admission> waited, overflowed;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { waited = co_await authorize(waiting); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { overflowed = co_await authorize(overflow); }, asio::detached);
  io.run_for(300ms);
  ASSERT_TRUE(overflowed.has_value()) << "a request that cannot be queued is answered at once";
  EXPECT_EQ(*overflowed, files::Admission::refused);
  EXPECT_FALSE(waited.has_value()) << "the queued request waits for its call";
  EXPECT_EQ(calls.outstanding(), 2u);

  // Nothing wakes the authorizer here; it has to notice the change through clientGone(). The loop
  // gives it up to 50 x 100 ms, with the gate still shut.
  waiting.gone = true;
  for (int i = 0; i < 50 && !waited; ++i) io.run_for(100ms);
  ASSERT_TRUE(waited.has_value()) << "a request whose client left stops waiting";
  EXPECT_EQ(*waited, files::Admission::abandoned) << "a dropped call refuses nobody";

  gate.open = true;
  ASSERT_TRUE(calls.drain(10s));
  // Read only after the drain, when the cancelled item has had its turn on the freed thread.
  EXPECT_EQ(plane.connectionsSoFar(), 0) << "the dropped call never reached the control plane";
}

TEST(PeerAuthorizer, StoppedCallsEndEveryWait) {
  Listener plane;
  // Four places leave room for the gate's work and both requests, so neither is refused and both
  // are still waiting when stop() comes.
  BlockingCalls calls(1, 4);
  Gate gate;
  ASSERT_TRUE(calls.submit(flag(), gate.hold()));
  auto authorize = peerAuthorizer("https://127.0.0.1:" + std::to_string(plane.port), Secret("cred"), "dev", calls);
  asio::io_context io;
  FakeTransaction a("10.203.0.2:4000"), b("10.203.0.2:4001");
  std::optional<files::Admission> ra, rb;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { ra = co_await authorize(a); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { rb = co_await authorize(b); }, asio::detached);
  io.run_for(200ms);
  EXPECT_FALSE(ra || rb);
  calls.stop();
  // Both waits must end while the gate still holds the thread, so they can't depend on the running
  // item finishing.
  for (int i = 0; i < 50 && !(ra && rb); ++i) io.run_for(100ms);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, files::Admission::abandoned);
  EXPECT_EQ(*rb, files::Admission::abandoned);
  gate.open = true;
  ASSERT_TRUE(calls.drain(10s));
  EXPECT_EQ(plane.connectionsSoFar(), 0);
}

}  // namespace
}  // namespace quorvane
