// A server session and a client session talking to each other under load:
// many streams, both directions at once, more data than a window holds.
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/socket_stream.hpp"
#include "tests/mux/wire_peer.hpp"
#include "tests/testkit/fault_stream.hpp"

namespace quorvane::mux {
namespace {

constexpr std::size_t kStreams = 32;
constexpr std::size_t kBytesEachWay = 270000;  // more than one window
constexpr int kOpeners = 8;

// Writes `out` in uneven pieces (so frames and reads do not line up), then
// half-closes.
asio::awaitable<void> writeAll(Stream& st, const Bytes& out, bool& wrote, bool& done) {
  std::size_t off = 0;
  bool ok = true;
  for (std::size_t piece = 1000; off < out.size() && ok; piece = piece * 3 % 70001 + 1) {
    std::size_t n = std::min(piece, out.size() - off);
    ok = (co_await st.write(asSpan(out).subspan(off, n))).has_value();
    off += n;
  }
  wrote = ok;
  st.close();
  done = true;
}

// Writes `out` while reading until the peer's end; true when the bytes read
// equal `expect`. The caller keeps st alive.
asio::awaitable<bool> exchange(Stream& st, const Bytes& out, const Bytes& expect) {
  bool wrote = false;
  bool writerDone = false;
  asio::co_spawn(st.executor(), writeAll(st, out, wrote, writerDone), asio::detached);
  Bytes got;
  std::vector<std::byte> buf(50000);
  for (int i = 0; i < 1000000; ++i) {
    auto n = co_await st.readSome(buf);
    if (!n || *n == 0) break;
    got.insert(got.end(), reinterpret_cast<std::uint8_t*>(buf.data()),
               reinterpret_cast<std::uint8_t*>(buf.data()) + *n);
  }
  while (!writerDone) co_await sleepFor(std::chrono::milliseconds(1));
  co_return wrote && got == expect;
}

// Runs io for at most limit, expecting `done`; when the scenario did not
// finish, closes both sessions and lets them wind down.
void runScenario(asio::io_context& io, const bool& done, Session& client, Session& server,
                 std::chrono::seconds limit) {
  io.run_for(limit);
  EXPECT_TRUE(done) << "the scenario did not finish";
  if (!done) {
    client.close();
    server.close();
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }
}

using StreamPair = std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>;

StreamPair tcpPair(asio::io_context& io) {
  namespace ip = asio::ip;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  return {std::make_unique<SocketStream>(std::move(client)),
          std::make_unique<SocketStream>(std::move(server))};
}

// Over TCP, a session that ends (closed by its user, or by a missed
// keep-alive) stops all its coroutines even though the peer keeps its
// socket open and sends nothing; the peer sees end-of-data after the
// frames the session wrote.
TEST(MuxInterop, SessionEndsOverTcpWhileThePeerStaysSilent) {
  struct Case {
    const char* name;
    bool closeLocally;   // else: the keep-alive gives up
    Bytes peerSees;      // everything the peer reads until end-of-data
    const char* endsWith;
  };
  const Case cases[] = {
      {"closed by its user", true, {}, "session shutdown"},
      {"keep-alive without answer", false, frame(tPing, fSyn, 0, 0), "keepalive timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ends = tcpPair(io);
    auto config = quietConfig();
    config.enableKeepAlive = !c.closeLocally;
    config.keepAliveInterval = std::chrono::milliseconds(10);
    config.connectionWriteTimeout = std::chrono::milliseconds(50);
    auto s = Session::start(std::move(ends.first), Role::client, config);
    ASSERT_TRUE(s.has_value());
    auto session = *s;
    bool finished = false;
    Bytes seen;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      if (c.closeLocally) session->close();
      co_await session->finished();
      finished = true;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::array<std::byte, 256> buf{};
      for (int i = 0; i < 1000; ++i) {
        auto n = co_await ends.second->readSome(buf);
        if (!n || *n == 0) break;
        auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
        seen.insert(seen.end(), p, p + *n);
      }
    }, asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(finished) << "the session's coroutines did not stop";
    EXPECT_EQ(seen, c.peerSees);
    auto err = session->endError();
    EXPECT_TRUE(err && err->message == c.endsWith) << (err ? err->message : "none");
    if (!finished) {
      ends.second->close();
      io.restart();
      io.run_for(std::chrono::seconds(1));
    }
  }
}

TEST(MuxInterop, ManyStreamsBothDirectionsAtOnce) {
  const char* transports[] = {"pipe", "tcp"};
  for (const char* transport : transports) {
    SCOPED_TRACE(transport);
    asio::io_context io;
    StreamPair ends;
    if (std::string(transport) == "pipe") {
      auto [a, b] = testkit::makePipe(io.get_executor(), 65536);
      ends = {std::move(a), std::move(b)};
    } else {
      ends = tcpPair(io);
    }
    auto clientConfig = mux::agentConfig();
    clientConfig.keepAliveInterval = std::chrono::milliseconds(5);  // pings under load
    auto serverConfig = mux::protocolDefaults();
    serverConfig.logSink = [](std::string_view) {};
    serverConfig.keepAliveInterval = std::chrono::milliseconds(7);
    auto client = Session::start(std::move(ends.first), Role::client, clientConfig);
    auto server = Session::start(std::move(ends.second), Role::server, serverConfig);
    ASSERT_TRUE(client && server);

    std::size_t clientOk = 0, serverOk = 0, opened = 0;
    std::vector<std::uint32_t> ids;
    asio::co_spawn(io, [&, c = *client]() -> asio::awaitable<void> {
      for (;;) {
        auto st = co_await c->accept();
        if (!st) break;
        asio::co_spawn(io, [&, st = *st]() -> asio::awaitable<void> {
          std::uint32_t id = st->id();
          const Bytes out = pattern(kBytesEachWay, id + 1000);
          const Bytes expect = pattern(kBytesEachWay, id);
          if (co_await exchange(*st, out, expect)) {
            ++clientOk;
          }
        }, asio::detached);
      }
    }, asio::detached);
    bool done = false;
    asio::co_spawn(io, [&, s = *server]() -> asio::awaitable<void> {
      int running = kOpeners;
      for (int w = 0; w < kOpeners; ++w) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
          while (opened < kStreams) {
            ++opened;
            auto st = co_await s->open();
            EXPECT_TRUE(st.has_value());
            if (!st) break;
            std::uint32_t id = (*st)->id();
            ids.push_back(id);
            const Bytes out = pattern(kBytesEachWay, id);
            const Bytes expect = pattern(kBytesEachWay, id + 1000);
            if (co_await exchange(**st, out, expect)) {
              ++serverOk;
            }
          }
          --running;
        }, asio::detached);
      }
      while (running > 0) co_await sleepFor(std::chrono::milliseconds(2));
      // Let the client's last half-closes arrive before ending.
      for (int i = 0; i < 1000 && clientOk < kStreams; ++i) co_await sleepFor(std::chrono::milliseconds(2));
      s->close();
      co_await s->finished();
      co_await (*client)->finished();
      done = true;
    }, asio::detached);
    runScenario(io, done, **client, **server, std::chrono::seconds(120));
    EXPECT_EQ(serverOk, kStreams);
    EXPECT_EQ(clientOk, kStreams);
    std::sort(ids.begin(), ids.end());
    std::vector<std::uint32_t> even;
    for (std::uint32_t i = 0; i < kStreams; ++i) even.push_back(2 + 2 * i);
    EXPECT_EQ(ids, even);
    EXPECT_EQ((*server)->endError()->message, "session shutdown");
    EXPECT_TRUE((*client)->endError().has_value());
  }
}

// Frames cut at every byte by the connection (reads and writes of one or
// a few bytes) still arrive whole: every stream's bytes come through
// intact in both directions.
TEST(MuxInterop, EveryByteArrivesThroughShortReadsAndWrites) {
  struct Case {
    const char* name;
    std::size_t maxRead, maxWrite;
  } cases[] = {{"1-byte reads and writes", 1, 1}, {"7-byte reads, 3-byte writes", 7, 3}};
  // A few thousand bytes a stream cross every frame header and payload one
  // byte at a time; more only slows the sanitizer builds down.
  constexpr std::uint32_t kFaultStreams = 3;
  constexpr std::size_t kBytes = 4000;
  // A byte at a time, a stream's acknowledgement and the other side's FIN
  // may come later than the quiet configuration's 30 ms open and close
  // timeouts (in the ASan build they did), after which the stream is reset
  // by design: this test gives them room.
  auto config = quietConfig();
  config.streamOpenTimeout = std::chrono::seconds(20);
  config.streamCloseTimeout = std::chrono::seconds(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = testkit::makePipe(io.get_executor(), 65536);
    testkit::Faults faults;
    faults.maxRead = c.maxRead;
    faults.maxWrite = c.maxWrite;
    auto client = Session::start(std::make_unique<testkit::FaultStream>(std::move(a), faults), Role::client,
                                 config);
    auto server = Session::start(std::make_unique<testkit::FaultStream>(std::move(b), faults), Role::server,
                                 config);
    ASSERT_TRUE(client && server);
    std::uint32_t clientOk = 0, serverOk = 0;
    asio::co_spawn(io, [&, cl = *client]() -> asio::awaitable<void> {
      for (std::uint32_t i = 0; i < kFaultStreams; ++i) {
        auto st = co_await cl->accept();
        if (!st) break;
        asio::co_spawn(io, [&, st = *st]() -> asio::awaitable<void> {
          if (co_await exchange(*st, pattern(kBytes, st->id() + 1000), pattern(kBytes, st->id()))) ++clientOk;
        }, asio::detached);
      }
    }, asio::detached);
    bool done = false;
    asio::co_spawn(io, [&, sv = *server]() -> asio::awaitable<void> {
      for (std::uint32_t i = 0; i < kFaultStreams; ++i) {
        auto st = co_await sv->open();
        EXPECT_TRUE(st.has_value());
        if (!st) break;
        asio::co_spawn(io, [&, st = *st]() -> asio::awaitable<void> {
          if (co_await exchange(*st, pattern(kBytes, st->id()), pattern(kBytes, st->id() + 1000))) ++serverOk;
        }, asio::detached);
      }
      for (int i = 0; i < 10000 && (serverOk < kFaultStreams || clientOk < kFaultStreams); ++i) {
        co_await sleepFor(std::chrono::milliseconds(2));
      }
      sv->close();
      co_await sv->finished();
      co_await (*client)->finished();
      done = true;
    }, asio::detached);
    runScenario(io, done, **client, **server, std::chrono::seconds(60));
    EXPECT_EQ(serverOk, kFaultStreams);
    EXPECT_EQ(clientOk, kFaultStreams);
  }
}

// A connection that fails or stalls at a chosen byte ends the session on
// that side with the connection's error (or, when stalled, by the
// keep-alive), and the stream riding on it ends with an error, never a
// clean end; what it delivered before is a prefix of what was sent, cut
// short when the fault is on the receiving side.
TEST(MuxInterop, ConnectionFaultEndsTheSessionWithItsError) {
  const testkit::Faults none;
  struct Case {
    const char* name;
    testkit::Faults faults;  // on the client's connection
    bool keepAlive;
    const char* endsWith;
    bool cut;  // the client receives less than was sent
  } cases[] = {
      {"read error at byte 5000", [&] { auto f = none; f.readErrorAt = 5000; return f; }(), false,
       "connection reset by an injected fault", true},
      {"write error at byte 100", [&] { auto f = none; f.writeErrorAt = 100; return f; }(), false,
       "connection reset by an injected fault", false},
      {"read stall at byte 5000", [&] { auto f = none; f.readStallAt = 5000; return f; }(), true,
       "keepalive timeout", true},
  };
  constexpr std::size_t kBytes = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = testkit::makePipe(io.get_executor(), 65536);
    auto clientConfig = quietConfig();
    clientConfig.enableKeepAlive = c.keepAlive;
    clientConfig.keepAliveInterval = std::chrono::milliseconds(10);
    clientConfig.connectionWriteTimeout = std::chrono::milliseconds(50);
    auto client = Session::start(std::make_unique<testkit::FaultStream>(std::move(a), c.faults), Role::client,
                                 clientConfig);
    auto server = Session::start(std::move(b), Role::server, quietConfig());
    ASSERT_TRUE(client && server);
    Bytes got;
    std::optional<Error> streamEnd;
    bool done = false;
    // The client answers the server's stream with as many bytes as it
    // receives, so both directions carry data past the fault.
    asio::co_spawn(io, [&, cl = *client]() -> asio::awaitable<void> {
      auto st = co_await cl->accept();
      if (!st) co_return;
      std::vector<std::byte> buf(4096);
      for (int i = 0; i < 100000; ++i) {
        auto n = co_await (*st)->readSome(buf);
        if (!n || *n == 0) {
          if (!n) streamEnd = n.error();
          break;
        }
        got.insert(got.end(), reinterpret_cast<std::uint8_t*>(buf.data()),
                   reinterpret_cast<std::uint8_t*>(buf.data()) + *n);
        if (auto w = co_await (*st)->write(std::span(buf).first(*n)); !w) {
          streamEnd = w.error();
          break;
        }
      }
      co_await cl->finished();
      done = true;
    }, asio::detached);
    asio::co_spawn(io, [&, sv = *server]() -> asio::awaitable<void> {
      auto st = co_await sv->open();
      if (!st) co_return;
      (void)co_await (*st)->write(asSpan(pattern(kBytes, 7)));
    }, asio::detached);
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(done) << "the client session did not end";
    auto err = (*client)->endError();
    EXPECT_TRUE(err && err->message == c.endsWith) << (err ? err->message : "none");
    EXPECT_TRUE(streamEnd.has_value()) << "the stream ended cleanly";
    const Bytes sent = pattern(kBytes, 7);
    ASSERT_LE(got.size(), sent.size());
    if (c.cut) {
      EXPECT_LT(got.size(), sent.size());
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
    (*client)->close();
    (*server)->close();
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace quorvane::mux
