// Frames in, frames out: a raw peer drives a client session over a pipe and
// checks the exact bytes it answers with.
#include "tests/mux/wire_peer.hpp"

namespace quorvane::mux {
namespace {

struct WireCase {
  const char* name;
  Bytes input;
  Bytes expectOutput;     // everything the session writes in response
  const char* endsWith;   // the recorded error, or nullptr if the session goes on
  std::size_t streamsAfter;
};

Bytes manySyns(std::uint32_t count) {
  Bytes b;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto f = frame(tWindow, fSyn, 2 + 2 * i, 0);
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}

TEST(SessionWire, AnswersAndEndsAsTheFramesDemand) {
  const Bytes version1 = {1, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0};
  const Bytes type4 = {0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes goAway1 = frame(tGoAway, 0, 0, 1);
  const WireCase cases[] = {
      {"version byte 1 ends silently", version1, {}, "invalid protocol version", 0},
      {"type 4 ends silently", type4, {}, "invalid msg type", 0},
      {"duplicate SYN", cat({frame(tWindow, fSyn, 2, 0), frame(tWindow, fSyn, 2, 0)}), goAway1,
       "duplicate stream initiated", 0},
      {"duplicate SYN on a data frame", cat({dataFrame(fSyn, 3, {1}), dataFrame(fSyn, 3, {2})}),
       goAway1, "duplicate stream initiated", 0},
      {"262145 bytes on a fresh stream", dataFrame(fSyn, 2, pattern(262145, 1)), goAway1,
       "recv window exceeded", 0},
      {"262144 bytes on a fresh stream", dataFrame(fSyn, 2, pattern(262144, 1)), {}, nullptr, 1},
      {"window spent over two frames, then one byte more",
       cat({dataFrame(fSyn, 2, pattern(200000, 2)), dataFrame(0, 2, pattern(62144, 3)),
            dataFrame(0, 2, {9})}),
       goAway1, "recv window exceeded", 0},
      {"second FIN", cat({frame(tWindow, fSyn, 2, 0), frame(tWindow, fFin, 2, 0),
                          frame(tWindow, fFin, 2, 0)}),
       goAway1, "unexpected flag", 0},
      {"data for an unknown id is skipped by length", dataFrame(0, 9, {'h', 'e', 'l', 'l', 'o'}),
       {}, nullptr, 0},
      {"data for a reset stream is skipped by length",
       cat({frame(tWindow, fSyn, 2, 0), frame(tWindow, fRst, 2, 0), dataFrame(0, 2, {1, 2, 3})}),
       {}, nullptr, 0},
      {"reset id may be opened again",
       cat({frame(tWindow, fSyn, 2, 0), frame(tWindow, fRst, 2, 0), frame(tWindow, fSyn, 2, 0)}),
       {}, nullptr, 1},
      {"window update and FIN for unknown ids are ignored",
       cat({frame(tWindow, 0, 5, 100), frame(tWindow, fFin, 7, 0)}), {}, nullptr, 0},
      {"ping 7 is answered with ACK 7", frame(tPing, fSyn, 0, 7), frame(tPing, fAck, 0, 7), nullptr,
       0},
      {"ping answer for an unknown id is ignored", frame(tPing, fAck, 0, 3), {}, nullptr, 0},
      {"go-away 0 keeps the session", frame(tGoAway, 0, 0, 0), {}, nullptr, 0},
      {"go-away 1 ends it", goAway1, {}, "The remote end reported a protocol error.", 0},
      {"go-away 2 ends it", frame(tGoAway, 0, 0, 2), {}, "The remote end reported an internal error.",
       0},
      {"go-away 9 ends it", frame(tGoAway, 0, 0, 9), {},
       "The remote end went away with an unexpected code.", 0},
      {"16 waiting streams fill the backlog", manySyns(16), {}, nullptr, 16},
      {"the 17th waiting stream is reset", manySyns(17), frame(tWindow, fRst, 34, 0), nullptr, 16},
      {"the refused stream's data is skipped", cat({manySyns(16), dataFrame(fSyn, 99, {1, 2})}),
       frame(tWindow, fRst, 99, 0), nullptr, 16},
      {"truncated header ends the session", Bytes{0, 1, 0}, {}, "connection ended", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(quietConfig());
    Bytes got;
    std::size_t streams = 0;
    bool closedBeforeEnd = false;
    rig.run([&]() -> asio::awaitable<void> {
      (void)co_await rig.peer.put(c.input);
      if (c.endsWith == nullptr) {
        got = co_await rig.peer.sync();
        closedBeforeEnd = rig.session->isClosed();
        streams = rig.session->numStreams();
      } else {
        if (c.input.size() < 12) rig.peer.end->close();
        co_await rig.session->finished();
        got = co_await rig.peer.rest();
        streams = rig.session->numStreams();
      }
    });
    EXPECT_EQ(got, c.expectOutput);
    EXPECT_EQ(streams, c.streamsAfter);
    EXPECT_FALSE(closedBeforeEnd);
    auto err = rig.session->endError();
    EXPECT_TRUE(err.has_value());
    if (err) {
      EXPECT_EQ(err->message, c.endsWith ? c.endsWith : "session shutdown");
    }
  }
}

// Accept acknowledges exactly once; reads return credit only in steps of
// at least half the window.
TEST(SessionWire, AcceptAcknowledgesOnceAndCreditFollowsTheHalfWindowRule) {
  struct Step {
    std::size_t read;  // bytes the stream user reads next
    Bytes expect;      // frames the session sends because of it
  };
  const std::vector<Step> steps = {
      {131071, {}},
      {1, frame(tWindow, 0, 2, 131072)},
      {131071, {}},
      {1, frame(tWindow, 0, 2, 131072)},
  };
  Rig rig(quietConfig());
  rig.run([&]() -> asio::awaitable<void> {
    const Bytes payload = pattern(262144, 7);
    const Bytes opening = cat({frame(tWindow, fSyn, 2, 0), dataFrame(0, 2, payload)});
    co_await rig.peer.put(opening);
    auto st = co_await rig.session->accept();
    EXPECT_TRUE(st.has_value());
    if (!st) co_return;
    EXPECT_EQ(co_await rig.peer.sync(), frame(tWindow, fAck, 2, 0));
    Bytes got;
    for (const auto& s : steps) {
      Bytes buf(s.read);
      std::size_t have = 0;
      while (have < s.read) {
        auto n = co_await (*st)->readSome(std::as_writable_bytes(std::span(buf)).subspan(have));
        EXPECT_TRUE(n.has_value() && *n > 0);
        if (!n || *n == 0) co_return;
        have += *n;
      }
      got.insert(got.end(), buf.begin(), buf.end());
      Bytes sent = co_await rig.peer.sync();
      EXPECT_EQ(sent, s.expect) << "after reading " << got.size();
    }
    EXPECT_EQ(got, payload);
  });
}

// Closing: without the peer's FIN the stream is reset after the close
// timeout; after the peer's FIN it is forgotten at once, without a timer.
TEST(SessionWire, CloseWaitsForThePeersFinOrResets) {
  struct Case {
    const char* name;
    bool peerFinFirst;
    std::size_t streamsAfterClose;
    Bytes expect;  // what the peer sees after the close and a wait longer than the timer
  };
  const Case cases[] = {
      {"silent peer gets a reset", false, 1, cat({frame(tWindow, fFin, 2, 0), frame(tWindow, fRst, 2, 0)})},
      {"peer FIN first: removed at once", true, 0, frame(tWindow, fFin, 2, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(quietConfig());
    rig.run([&]() -> asio::awaitable<void> {
      co_await rig.peer.put(frame(tWindow, fSyn, 2, 0));
      auto st = co_await rig.session->accept();
      if (!st) co_return;
      EXPECT_EQ(co_await rig.peer.sync(), frame(tWindow, fAck, 2, 0));
      if (c.peerFinFirst) {
        co_await rig.peer.put(frame(tWindow, fFin, 2, 0));
        std::array<std::byte, 4> b{};
        auto n = co_await (*st)->readSome(b);
        EXPECT_TRUE(n.has_value() && *n == 0);
      }
      (*st)->close();
      EXPECT_EQ(rig.session->numStreams(), c.streamsAfterClose);
      co_await sleepFor(std::chrono::milliseconds(120));  // four close timeouts
      EXPECT_EQ(co_await rig.peer.sync(), c.expect);
      EXPECT_EQ(rig.session->numStreams(), 0u);
      const Bytes one(1, 1);
      auto w = co_await (*st)->write(asSpan(one));
      EXPECT_FALSE(w.has_value());
      if (!w) {
        EXPECT_EQ(w.error().message, "stream closed");
      }
    });
  }
}

// A write never sends a frame larger than the send window and waits for
// credit; the peer sees exactly the bytes written.
TEST(SessionWire, WritesAreCutToTheSendWindow) {
  Rig rig(quietConfig());
  rig.run([&]() -> asio::awaitable<void> {
    co_await rig.peer.put(frame(tWindow, fSyn, 2, 0));
    auto st = co_await rig.session->accept();
    if (!st) co_return;
    EXPECT_EQ(co_await rig.peer.sync(), frame(tWindow, fAck, 2, 0));
    const Bytes payload = pattern(300000, 11);
    bool written = false;
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE((co_await (*st)->write(asSpan(payload))).has_value());
      written = true;
    }, asio::detached);
    auto first = co_await rig.peer.next();
    EXPECT_EQ(first, dataFrame(0, 2, Bytes(payload.begin(), payload.begin() + 262144)));
    EXPECT_FALSE(written);
    co_await rig.peer.put(frame(tWindow, 0, 2, 10000));
    auto second = co_await rig.peer.next();
    co_await rig.peer.put(frame(tWindow, 0, 2, 0));
    co_await rig.peer.put(frame(tWindow, 0, 2, 100000));
    auto third = co_await rig.peer.next();
    EXPECT_EQ(second, dataFrame(0, 2, Bytes(payload.begin() + 262144, payload.begin() + 272144)));
    EXPECT_EQ(third, dataFrame(0, 2, Bytes(payload.begin() + 272144, payload.end())));
    co_await rig.peer.sync();
    EXPECT_TRUE(written);
  });
}

// A credit frame whose reader gave up waiting (write timeout) is still
// written once the connection drains: the peer must learn about every byte
// of credit the session has counted as granted, or the stream stalls.
TEST(SessionWire, CreditIsNotLostWhenItsWriteTimesOut) {
  auto config = quietConfig();
  config.connectionWriteTimeout = std::chrono::milliseconds(50);
  Rig rig(config, Role::client, 4096);
  rig.run([&]() -> asio::awaitable<void> {
    const Bytes incoming = pattern(262144, 3);
    // The peer opens a stream, fills its window, then stops reading while
    // the session has a full window of data to send it.
    const Bytes opening = cat({frame(tWindow, fSyn, 2, 0), dataFrame(0, 2, incoming)});
    asio::co_spawn(rig.io, rig.peer.put(opening), asio::detached);
    auto st = co_await rig.session->accept();
    if (!st) co_return;
    const Bytes outgoing = pattern(262144, 4);
    bool writeDone = false;
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
      (void)co_await (*st)->write(asSpan(outgoing));
      writeDone = true;
    }, asio::detached);
    // Reading half the window owes the peer 131072 bytes of credit; the
    // frame cannot be written in time.
    Bytes buf(131072);
    std::size_t have = 0;
    while (have < buf.size()) {
      auto n = co_await (*st)->readSome(std::as_writable_bytes(std::span(buf)).subspan(have));
      EXPECT_TRUE(n.has_value() && *n > 0);
      if (!n || *n == 0) co_return;
      have += *n;
    }
    EXPECT_EQ(buf, Bytes(incoming.begin(), incoming.begin() + 131072));
    // Now the peer reads again: the acknowledgement, the data, the credit.
    EXPECT_EQ(co_await rig.peer.next(), frame(tWindow, fAck, 2, 0));
    EXPECT_EQ(co_await rig.peer.next(), dataFrame(0, 2, outgoing));
    EXPECT_EQ(co_await rig.peer.sync(), frame(tWindow, 0, 2, 131072));
    EXPECT_TRUE(writeDone);
  });
}

// Several coroutines may wait on one session at once (two accept loops,
// two callers of finished()); while nothing happens they stay parked
// instead of waking each other in turn, and the session's end releases
// them all.
TEST(SessionWire, ConcurrentWaitersStayParked) {
  struct Case {
    const char* name;
    bool accepting;  // else: waiting for finished()
  };
  const Case cases[] = {{"two accept loops", true}, {"two finished() waiters", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = testkit::makePipe(io.get_executor());
    auto s = Session::start(std::move(a), Role::client, quietConfig());
    ASSERT_TRUE(s.has_value());
    auto session = *s;
    int released = 0;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        if (c.accepting) {
          auto st = co_await session->accept();
          EXPECT_TRUE(!st && st.error().message == "session shutdown");
        } else {
          co_await session->finished();
        }
        ++released;
      }, asio::detached);
    }
    // Once everything has started, an idle session runs no handlers.
    std::size_t ran = 0;
    for (int i = 0; i < 10000; ++i) ran += io.poll_one();
    EXPECT_LT(ran, 100u);
    EXPECT_EQ(released, 0);
    session->close();
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(released, 2);
  }
}

// Errors a stream user sees, and that a deadline leaves the stream usable.
TEST(SessionWire, StreamErrorsAndDeadlines) {
  Rig rig(quietConfig());
  rig.run([&]() -> asio::awaitable<void> {
    const Bytes opening = cat({frame(tWindow, fSyn, 2, 0), frame(tWindow, fSyn, 4, 0)});
    co_await rig.peer.put(opening);
    auto a = co_await rig.session->accept();
    auto b = co_await rig.session->accept();
    if (!a || !b) co_return;
    std::array<std::byte, 16> buf{};

    // Read deadline: fails as a timeout, then data still arrives.
    (*a)->setReadDeadline(Clock::now() + std::chrono::milliseconds(20));
    auto r = co_await (*a)->readSome(buf);
    EXPECT_TRUE(!r && r.error().isTimeout() && r.error().message == "i/o deadline reached");
    (*a)->setReadDeadline(kNoDeadline);
    const Bytes ok = dataFrame(0, 2, Bytes(2, 'k'));
    co_await rig.peer.put(ok);
    r = co_await (*a)->readSome(buf);
    EXPECT_TRUE(r && *r == 2);

    // Write deadline: the window is spent, the peer grants nothing.
    (*a)->setWriteDeadline(Clock::now() + std::chrono::milliseconds(20));
    auto w = co_await (*a)->write(asSpan(pattern(262144 + 5, 1)));
    EXPECT_TRUE(!w && w.error().isTimeout() && w.error().message == "i/o deadline reached");
    (*a)->setWriteDeadline(kNoDeadline);

    // A reset wakes a blocked reader.
    asio::co_spawn(rig.io, rig.peer.put(frame(tWindow, fRst, 2, 0)), asio::detached);
    r = co_await (*a)->readSome(buf);
    EXPECT_TRUE(!r && r.error().message == "connection reset");
    const Bytes one(1, 1);
    w = co_await (*a)->write(asSpan(one));
    EXPECT_TRUE(!w && w.error().message == "connection reset");

    // The session's end fails a blocked reader and later writes and accepts.
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
      co_await sleepFor(std::chrono::milliseconds(5));
      rig.session->close();
    }, asio::detached);
    r = co_await (*b)->readSome(buf);
    EXPECT_TRUE(!r && r.error().message == "session shutdown");
    w = co_await (*b)->write(asSpan(one));
    EXPECT_TRUE(!w && w.error().message == "stream closed");
    auto c = co_await rig.session->accept();
    EXPECT_TRUE(!c && c.error().message == "session shutdown");
  });
}

// The byte stream under a session, recording the size of every write call
// (write or writev) the session makes on it.
class WriteCounter final : public ByteStream {
 public:
  WriteCounter(std::unique_ptr<ByteStream> inner, std::vector<std::size_t>* calls)
      : inner_(std::move(inner)), calls_(calls) {}
  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) override {
    co_return co_await inner_->readSome(buf);
  }
  asio::awaitable<Result<void>> write(std::span<const std::byte> data) override {
    calls_->push_back(data.size());
    co_return co_await inner_->write(data);
  }
  asio::awaitable<Result<void>> writev(std::span<const std::span<const std::byte>> pieces) override {
    std::size_t n = 0;
    for (auto p : pieces) n += p.size();
    calls_->push_back(n);
    co_return co_await inner_->writev(pieces);
  }
  void close() override { inner_->close(); }
  void abort() override { inner_->abort(); }
  void setReadDeadline(Clock::time_point t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(Clock::time_point t) override { inner_->setWriteDeadline(t); }
  asio::any_io_executor executor() override { return inner_->executor(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::vector<std::size_t>* calls_;
};

// What a stream user queues in one loop turn leaves in one write of the
// byte stream, each frame still its own piece: the acknowledgement of
// accept(), a small answer and the FIN of close(), for one stream or for
// several at once.
TEST(SessionWire, FramesOfOneLoopTurnLeaveInOneWrite) {
  const Bytes answer = pattern(100, 21);
  for (std::uint32_t streams : {1u, 3u}) {
    SCOPED_TRACE(streams);
    asio::io_context io;
    auto [a, b] = testkit::makePipe(io.get_executor(), 1 << 20);
    std::vector<std::size_t> calls;
    auto started = Session::start(std::make_unique<WriteCounter>(std::move(a), &calls),
                                  Role::client, quietConfig());
    ASSERT_TRUE(started.has_value());
    auto session = *started;
    WirePeer peer{std::move(b)};
    Bytes opening, expect;
    for (std::uint32_t i = 0; i < streams; ++i) {
      const std::uint32_t id = 2 + 2 * i;
      opening = cat({opening, frame(tWindow, fSyn, id, 0), dataFrame(0, id, Bytes(3, 'q'))});
      expect = cat({expect, frame(tWindow, fAck, id, 0)});
    }
    for (std::uint32_t i = 0; i < streams; ++i) {
      const std::uint32_t id = 2 + 2 * i;
      expect = cat({expect, dataFrame(0, id, answer), frame(tWindow, fFin, id, 0)});
    }
    Bytes got;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await peer.put(opening);
      std::vector<std::shared_ptr<Stream>> accepted;
      for (std::uint32_t i = 0; i < streams; ++i) {
        auto st = co_await session->accept();
        EXPECT_TRUE(st.has_value());
        if (!st) co_return;
        accepted.push_back(*st);
      }
      // Every request is in: the answers follow without a wait in between.
      for (auto& st : accepted) {
        std::array<std::byte, 16> buf{};
        auto n = co_await st->readSome(buf);
        EXPECT_TRUE(n && *n == 3);
      }
      for (auto& st : accepted) {
        EXPECT_TRUE((co_await st->write(asSpan(answer))).has_value());
        st->close();
      }
      got = co_await peer.sync();
      session->close();
      co_await session->finished();
      done = true;
    }, asio::detached);
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(done);
    EXPECT_EQ(got, expect);
    // The first write carries everything; the ping answer of sync() follows.
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0], expect.size());
    EXPECT_EQ(calls.size(), 2u);
  }
}

// Keep-alive: pings numbered from 0; an unanswered one ends the session.
TEST(SessionWire, KeepAlivePingsAndEndsWithoutAnswer) {
  auto config = quietConfig();
  config.enableKeepAlive = true;
  config.keepAliveInterval = std::chrono::milliseconds(10);
  config.connectionWriteTimeout = std::chrono::milliseconds(50);
  Rig rig(config);
  rig.run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await rig.peer.next(), frame(tPing, fSyn, 0, 0));
    co_await rig.peer.put(frame(tPing, fAck, 0, 0));
    EXPECT_EQ(co_await rig.peer.next(), frame(tPing, fSyn, 0, 1));
    co_await rig.session->finished();
    EXPECT_EQ(co_await rig.peer.rest(), Bytes{});
  });
  auto err = rig.session->endError();
  EXPECT_TRUE(err && err->message == "keepalive timeout");
}

// The server role opens even ids with SYN and waits for the ACK.
TEST(SessionWire, ServerRoleOpensAndWaitsForTheAcknowledgement) {
  struct Case {
    const char* name;
    Bytes answer;        // what the peer answers the SYN with
    const char* error;   // nullptr: open succeeds
    Bytes after;         // frames the peer sees after its answer
  };
  const Case cases[] = {
      {"acknowledged", frame(tWindow, fAck, 2, 0), nullptr, {}},
      {"acknowledged on a data frame", dataFrame(fAck, 2, {7}), nullptr, {}},
      {"refused", frame(tWindow, fRst, 2, 0), "connection reset", {}},
      {"no answer", {}, "stream open timeout", frame(tWindow, fRst, 2, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(quietConfig(), Role::server);
    rig.run([&]() -> asio::awaitable<void> {
      std::optional<Result<std::shared_ptr<Stream>>> opened;
      asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
        opened = co_await rig.session->open();
      }, asio::detached);
      EXPECT_EQ(co_await rig.peer.next(), frame(tWindow, fSyn, 2, 0));
      if (!c.answer.empty()) co_await rig.peer.put(c.answer);
      co_await sleepFor(std::chrono::milliseconds(60));  // two open timeouts
      EXPECT_EQ(co_await rig.peer.sync(), c.after);
      EXPECT_TRUE(opened.has_value());
      if (!opened) co_return;
      if (c.error) {
        EXPECT_TRUE(!*opened && opened->error().message == c.error);
        EXPECT_EQ(rig.session->numStreams(), 0u);
      } else {
        EXPECT_TRUE(opened->has_value());
        EXPECT_EQ(rig.session->numStreams(), 1u);
      }
    });
  }
}

}  // namespace
}  // namespace quorvane::mux
