// The far end of a session under test, speaking raw frames over the other
// end of an in-memory pipe. It builds and parses frame bytes on its own,
// without the multiplexer's encoder, so wire tests check real bytes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/testkit/pipe_stream.hpp"
#include "internal/mux/session.hpp"

namespace quorvane::mux {

using Bytes = std::vector<std::uint8_t>;

inline Bytes frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  return Bytes{0,
               type,
               std::uint8_t(flags >> 8),
               std::uint8_t(flags),
               std::uint8_t(id >> 24),
               std::uint8_t(id >> 16),
               std::uint8_t(id >> 8),
               std::uint8_t(id),
               std::uint8_t(len >> 24),
               std::uint8_t(len >> 16),
               std::uint8_t(len >> 8),
               std::uint8_t(len)};
}
// Frame type and flag values as the peer writes them.
inline constexpr std::uint8_t tData = 0, tWindow = 1, tPing = 2, tGoAway = 3;
inline constexpr std::uint16_t fSyn = 1, fAck = 2, fFin = 4, fRst = 8;

inline Bytes dataFrame(std::uint16_t flags, std::uint32_t id, const Bytes& payload) {
  Bytes b = frame(tData, flags, id, static_cast<std::uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = std::uint8_t(x >> 24);
  }
  return b;
}

inline std::span<const std::byte> asSpan(const Bytes& b) { return std::as_bytes(std::span(b)); }

// Settings for wire tests: the agent's, with keep-alive off (so no ping
// appears unless a test wants one) and short timers.
inline mux::Config quietConfig() {
  auto c = mux::agentConfig();
  c.enableKeepAlive = false;
  c.streamCloseTimeout = std::chrono::milliseconds(30);
  c.streamOpenTimeout = std::chrono::milliseconds(30);
  c.connectionWriteTimeout = std::chrono::seconds(2);
  return c;
}

struct WirePeer {
  std::unique_ptr<testkit::PipeStream> end;

  asio::awaitable<bool> put(const Bytes& b) { co_return (co_await end->write(asSpan(b))).has_value(); }

  // Exactly n bytes, or nothing at end-of-data or on error.
  asio::awaitable<std::optional<Bytes>> readExact(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      auto r = co_await end->readSome(std::as_writable_bytes(std::span(out)).subspan(got));
      if (!r || *r == 0) co_return std::nullopt;
      got += *r;
    }
    co_return out;
  }

  // One whole frame as sent (header and, for data, the payload).
  asio::awaitable<std::optional<Bytes>> next() {
    auto h = co_await readExact(12);
    if (!h) co_return std::nullopt;
    if ((*h)[1] != tData) co_return h;
    std::uint32_t len = (std::uint32_t((*h)[8]) << 24) | (std::uint32_t((*h)[9]) << 16) |
                        (std::uint32_t((*h)[10]) << 8) | (*h)[11];
    auto p = co_await readExact(len);
    if (!p) co_return std::nullopt;
    h->insert(h->end(), p->begin(), p->end());
    co_return h;
  }

  // Sends a ping with an id no test uses otherwise and collects everything
  // the session sent before the answer: the frames caused by what came
  // before, since the session handles frames in order.
  asio::awaitable<Bytes> sync() {
    const std::uint32_t id = 0x5eed;
    Bytes out;
    if (!co_await put(frame(tPing, fSyn, 0, id))) co_return out;
    const Bytes answer = frame(tPing, fAck, 0, id);
    for (int i = 0; i < 100000; ++i) {
      auto f = co_await next();
      if (!f || *f == answer) break;
      out.insert(out.end(), f->begin(), f->end());
    }
    co_return out;
  }

  // Everything until end-of-data.
  asio::awaitable<Bytes> rest() {
    Bytes out;
    for (int i = 0; i < 100000; ++i) {
      auto f = co_await next();
      if (!f) break;
      out.insert(out.end(), f->begin(), f->end());
    }
    co_return out;
  }
};

// A client session over one end of a pipe and a WirePeer on the other.
// run() executes body, closes the session and waits for it to finish; the
// run is bounded so a hang fails instead of stalling the suite.
struct Rig {
  asio::io_context io;
  std::shared_ptr<Session> session;
  WirePeer peer;

  explicit Rig(mux::Config config, Role role = Role::client, std::size_t pipeCapacity = 1 << 20) {
    auto [a, b] = testkit::makePipe(io.get_executor(), pipeCapacity);
    auto s = Session::start(std::move(a), role, std::move(config));
    EXPECT_TRUE(s.has_value());
    if (s) session = *s;
    peer.end = std::move(b);
  }

  void run(std::function<asio::awaitable<void>()> body) {
    if (!session) return;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await body();
      session->close();
      co_await session->finished();
      done = true;
    }, asio::detached);
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(done) << "the scenario did not finish";
    if (!done) {
      session->close();
      io.restart();
      io.run_for(std::chrono::seconds(1));
    }
  }
};

inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace quorvane::mux
