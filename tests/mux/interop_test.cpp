// A server session and a client session talking to each other under load:
// many streams, both directions at once, more data than a window holds.
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/socket_stream.hpp"
#include "tests/mux/wire_peer.hpp"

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
    io.run_for(std::chrono::seconds(120));
    EXPECT_TRUE(done);
    if (!done) {
      (*client)->close();
      (*server)->close();
      io.restart();
      io.run_for(std::chrono::seconds(1));
    }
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

}  // namespace
}  // namespace quorvane::mux
