// A broken or hostile peer: garbage, floods, a peer that stops reading.
// The session must end with a recorded error (or carry on), never crash,
// and keep its state within the backlog, window and queue bounds.
#include <random>

#include "tests/mux/wire_peer.hpp"

namespace quorvane::mux {
namespace {

// Random frames with a valid version byte, so that they reach the state
// machine: random types (some invalid), flags, a few stream ids, lengths.
Bytes randomFrames(std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  Bytes out;
  for (int i = 0; i < count; ++i) {
    std::uint8_t type = static_cast<std::uint8_t>(rng() % 5);
    std::uint16_t flags = static_cast<std::uint16_t>(rng() % 16);
    std::uint32_t id = rng() % 6;
    std::uint32_t len = rng() % 3 == 0 ? rng() : rng() % 300;
    if (type == tData) len %= 2000;
    Bytes f = frame(type, flags, id, len);
    if (type == tData) {
      Bytes p = pattern(len, seed + i);
      f.insert(f.end(), p.begin(), p.end());
    }
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

TEST(HostilePeer, GarbageEndsTheSessionWithARecordedError) {
  std::vector<Bytes> inputs;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) inputs.push_back(randomFrames(seed, 300));
  for (std::uint32_t seed = 1; seed <= 10; ++seed) inputs.push_back(pattern(5000, seed));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    Rig rig(quietConfig());
    std::size_t maxStreams = 0;
    rig.run([&]() -> asio::awaitable<void> {
      // Drain what the session writes so that it never waits on the pipe.
      asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { co_await rig.peer.rest(); },
                     asio::detached);
      asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
        for (;;) {
          auto st = co_await rig.session->accept();
          if (!st) break;
          maxStreams = std::max(maxStreams, rig.session->numStreams());
          // Read and close so the state machine sees local activity too.
          std::array<std::byte, 512> buf{};
          (void)co_await (*st)->readSome(buf);
          (*st)->close();
        }
      }, asio::detached);
      (void)co_await rig.peer.put(inputs[i]);
      rig.peer.end->close();
      co_await rig.session->finished();
    });
    EXPECT_TRUE(rig.session->isClosed());
    EXPECT_TRUE(rig.session->endError().has_value());
    EXPECT_LE(maxStreams, 16u + 6u);
    EXPECT_EQ(rig.session->numStreams(), 0u);
  }
}

// Floods the session survives while the peer keeps reading: every SYN
// beyond the backlog is reset, every ping answered, window credit saturates.
TEST(HostilePeer, FloodsAreAnsweredWithinBounds) {
  struct Case {
    const char* name;
    Bytes flood;
    std::size_t expectFrames;  // frames the session sends back
    std::size_t expectStreams;
  };
  Bytes syns, pings, windows;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    auto s = frame(tWindow, fSyn, 2 + 2 * i, 0);
    syns.insert(syns.end(), s.begin(), s.end());
    auto p = frame(tPing, fSyn, 0, i);
    pings.insert(pings.end(), p.begin(), p.end());
  }
  windows = frame(tWindow, fSyn, 2, 0);
  for (int i = 0; i < 3000; ++i) {
    auto w = frame(tWindow, 0, 2, 0xfffffff0u);
    windows.insert(windows.end(), w.begin(), w.end());
  }
  const std::vector<Case> cases = {
      {"SYN flood", syns, 3000 - 16, 16},
      {"ping flood", pings, 3000, 0},
      {"window update flood", windows, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(quietConfig(), Role::client, 4096);
    std::size_t frames = 0;
    bool answersOk = true;
    rig.run([&]() -> asio::awaitable<void> {
      bool wrote = false;
      asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
        (void)co_await rig.peer.put(c.flood);
        wrote = true;
      }, asio::detached);
      for (std::size_t i = 0; i < c.expectFrames; ++i) {
        auto f = co_await rig.peer.next();
        if (!f) break;
        ++frames;
        if ((*f)[1] == tWindow) answersOk = answersOk && (*f)[3] == fRst;
        if ((*f)[1] == tPing) answersOk = answersOk && (*f)[3] == fAck;
      }
      while (!wrote) co_await sleepFor(std::chrono::milliseconds(1));
      Bytes more = co_await rig.peer.sync();
      EXPECT_TRUE(more.empty());
      EXPECT_FALSE(rig.session->isClosed());
      EXPECT_EQ(rig.session->numStreams(), c.expectStreams);
    });
    EXPECT_EQ(frames, c.expectFrames);
    EXPECT_TRUE(answersOk);
  }
}

// A peer that stops reading: writes time out and the keep-alive ends the
// session; nothing piles up beyond the queue and the window.
TEST(HostilePeer, PeerThatStopsReadingEndsTheSession) {
  struct Case {
    const char* name;
    bool writeOnStream;  // else: flood pings that are never read back
  };
  const Case cases[] = {{"stream writer", true}, {"ping flood", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = quietConfig();
    config.enableKeepAlive = true;
    config.keepAliveInterval = std::chrono::milliseconds(10);
    config.connectionWriteTimeout = std::chrono::milliseconds(50);
    Rig rig(config, Role::client, 4096);
    std::optional<Error> writeError;
    rig.run([&]() -> asio::awaitable<void> {
      if (c.writeOnStream) {
        const Bytes opening = cat({frame(tWindow, fSyn, 2, 0), frame(tWindow, 0, 2, 0x7fffffff)});
        co_await rig.peer.put(opening);
        auto st = co_await rig.session->accept();
        if (!st) co_return;
        const Bytes big = pattern(4 << 20, 5);
        auto w = co_await (*st)->write(asSpan(big));
        if (!w) writeError = w.error();
      } else {
        Bytes pings;
        for (std::uint32_t i = 0; i < 20000; ++i) {
          auto p = frame(tPing, fSyn, 0, i);
          pings.insert(pings.end(), p.begin(), p.end());
        }
        (void)co_await rig.peer.put(pings);  // fails once the session is gone
      }
      co_await rig.session->finished();
    });
    if (c.writeOnStream) {
      EXPECT_TRUE(writeError.has_value());
      if (writeError) {
        // Which one depends on whether the write or the keep-alive gives up
        // first; either way the write fails.
        EXPECT_TRUE(writeError->message == "connection write timeout" ||
                    writeError->message == "session shutdown" ||
                    writeError->message == "stream closed")
            << writeError->message;
      }
    }
    auto err = rig.session->endError();
    EXPECT_TRUE(err && err->message == "keepalive timeout") << (err ? err->message : "none");
  }
}

// A peer that keeps filling the windows of streams the agent no longer
// reads (closed at once and let go, as a refused stream is, or let go
// unclosed). The data still counts against each window, so one byte past
// it ends the session, but none of it is kept: the buffered total stays at
// zero however many streams are filled.
TEST(HostilePeer, DataForStreamsNobodyReadsIsCountedAndDropped) {
  struct Case {
    const char* name;
    bool closeFirst;
  };
  const Case cases[] = {{"closed and let go", true}, {"let go unclosed", false}};
  constexpr std::uint32_t kStreams = 24;
  // The whole window, in frames of both buffering paths (small and large).
  static constexpr std::uint32_t kFrameSizes[] = {1000, 15000, 100000, 146144};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = quietConfig();
    // The close timer must not forget the streams during the test.
    config.streamCloseTimeout = std::chrono::seconds(60);
    Rig rig(config);
    std::size_t mostBuffered = 0;
    rig.run([&]() -> asio::awaitable<void> {
      std::uint32_t id = 0;
      for (std::uint32_t i = 0; i < kStreams; ++i) {
        id = 2 + 2 * i;
        co_await rig.peer.put(frame(tWindow, fSyn, id, 0));
        {
          auto st = co_await rig.session->accept();
          EXPECT_TRUE(st.has_value());
          if (!st) co_return;
          if (c.closeFirst) (*st)->close();
        }
        for (std::uint32_t len : kFrameSizes) {
          co_await rig.peer.put(dataFrame(0, id, pattern(len, i)));
        }
        // The session has handled everything sent before the ping's answer.
        (void)co_await rig.peer.sync();
        EXPECT_FALSE(rig.session->isClosed());
        mostBuffered = std::max(mostBuffered, rig.session->bufferedBytes());
      }
      EXPECT_EQ(rig.session->numStreams(), kStreams);
      co_await rig.peer.put(dataFrame(0, id, Bytes(1, 1)));
      co_await rig.session->finished();
    });
    EXPECT_EQ(mostBuffered, 0u);
    auto err = rig.session->endError();
    EXPECT_TRUE(err && err->message == "recv window exceeded") << (err ? err->message : "none");
  }
}

}  // namespace
}  // namespace quorvane::mux
