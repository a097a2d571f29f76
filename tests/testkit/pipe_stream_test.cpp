/*
 * Runs both ends of a pipe as coroutines on one io_context and checks byte order, back-pressure,
 * end-of-data, the read deadline and reset.
 */
#include "tests/testkit/pipe_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvane::testkit {
namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

TEST(PipeStream, CarriesBytesInOrderWithBackpressureAndEnd) {
  asio::io_context io;
  // At most 4 bytes fit at a time, so the 11-byte write has to wait for the reader at least twice.
  auto [a, b] = makePipe(io.get_executor(), 4);
  std::string got;
  bool writerDone = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await a->write(bytes("hello, pipe"))).has_value());
    a->close();
    writerDone = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::byte buf[3];
    for (int i = 0; i < 100; ++i) {
      auto n = co_await b->readSome(buf);
      // EXPECT rather than ASSERT: a failing ASSERT uses a plain return, which a coroutine may not
      // contain. The break below therefore ends the loop by hand.
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
  }, asio::detached);
  io.run();
  EXPECT_TRUE(writerDone);
  EXPECT_EQ(got, "hello, pipe");
}

TEST(PipeStream, ReadDeadlineFailsAsTimeoutAndResetBreaksBothEnds) {
  asio::io_context io;
  auto [a, b] = makePipe(io.get_executor());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    b->setReadDeadline(Clock::now() + std::chrono::milliseconds(20));
    std::byte buf[8];
    auto r = co_await b->readSome(buf);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isTimeout());
    a->reset();
    // With no deadline left, the second read can fail only through the reset.
    b->setReadDeadline(kNoDeadline);
    r = co_await b->readSome(buf);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_FALSE(r.error().isTimeout());
    }
  }, asio::detached);
  io.run();
}

}  // namespace
}  // namespace quorvane::testkit
