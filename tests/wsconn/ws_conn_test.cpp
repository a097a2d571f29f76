// The open connection as a byte stream: messages, limits, control frames,
// closing and aborting, deadlines.
#include "tests/testkit/emulation.hpp"
#include "tests/wsconn/ws_conn_fixture.hpp"

namespace quorvane::wsconn {
namespace {

TEST_F(WsConn, MessagesAreOneByteStream) {
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  auto peer = std::make_shared<Peer>();
  serve(acc, log, [peer](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("hello")), kTuple);
    co_await ws.async_write(asio::buffer(std::string("world!!")), kTuple);
    // One message in two fragments, and an empty message between.
    co_await ws.async_write(asio::buffer(std::string()), kTuple);
    co_await ws.async_write_some(false, asio::buffer(std::string("fra")), kTuple);
    co_await ws.async_write_some(true, asio::buffer(std::string("gment")), kTuple);
    co_await readUntilEnd(ws, peer);
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto got = co_await readBytes(**c, 20);
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(got.value_or("(error)"), "helloworld!!fragment");
    std::string twelve = "0123456789ab";
    EXPECT_TRUE((co_await (*c)->write(bytes(twelve))).has_value());
    EXPECT_TRUE((co_await (*c)->write(bytes("x"))).has_value());
    (*c)->close();
    c->reset();  // destroyed while its closing handshake runs
    for (int i = 0; i < 100 && !peer->ended; ++i) co_await sleepFor(20ms);
  });
  ASSERT_EQ(peer->messages.size(), 2u);
  EXPECT_EQ(peer->messages[0], std::make_pair(true, std::string("0123456789ab")));
  EXPECT_EQ(peer->messages[1], std::make_pair(true, std::string("x")));
  ASSERT_TRUE(peer->closeSeen.has_value());
  EXPECT_EQ(peer->closeSeen->code, websocket::close_code::normal);
  EXPECT_EQ(peer->closeSeen->reason, "");
}

TEST_F(WsConn, WritesOfOneTurnArriveAsTheirOwnMessagesInOrder) {
  // Sizes around the frame-length forms and the 16 KiB record, queued in
  // one turn through writev() and write() (which does not wait for the
  // socket), then bursts larger than the high-water mark, which wait: one
  // writev() whose pieces pass it together, then write() by write().
  const std::size_t sizes[] = {1, 125, 126, 127, 16370, 16384, 16385, 65535, 65536, 200000, 3};
  std::vector<std::string> want;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string m(sizes[i], '\0');
    for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    want.push_back(std::move(m));
  }
  for (int i = 0; i < 9; ++i) want.push_back(std::string(300000, static_cast<char>('0' + i)));
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  auto peer = std::make_shared<Peer>();
  serve(acc, log, [peer](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
    ws.read_message_max(1 << 22);
    co_await readUntilEnd(ws, peer);
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    std::vector<std::span<const std::byte>> pieces;
    for (std::size_t i = 0; i < 6; ++i) pieces.push_back(bytes(want[i]));
    pieces.insert(pieces.begin() + 2, std::span<const std::byte>());  // sends nothing
    EXPECT_TRUE((co_await (*c)->writev(pieces)).has_value());
    std::vector<std::span<const std::byte>> burst;
    for (std::size_t i = 6; i < 9; ++i) burst.push_back(bytes(want[i]));
    EXPECT_TRUE((co_await (*c)->writev(burst)).has_value());
    for (std::size_t i = 9; i < want.size(); ++i) {
      EXPECT_TRUE((co_await (*c)->write(bytes(want[i]))).has_value()) << i;
    }
    (*c)->close();
    for (int i = 0; i < 500 && !peer->ended; ++i) co_await sleepFor(20ms);
  });
  ASSERT_EQ(peer->messages.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(peer->messages[i].first) << i;
    EXPECT_EQ(peer->messages[i].second.size(), want[i].size()) << i;
    EXPECT_TRUE(peer->messages[i].second == want[i]) << "message " << i << " differs";
  }
  ASSERT_TRUE(peer->closeSeen.has_value());
  EXPECT_EQ(peer->closeSeen->code, websocket::close_code::normal);
}

TEST_F(WsConn, AWriteWaitingForRoomTimesOutAndEndsTheConnection) {
  // The gateway never reads: the kernel's buffers fill, the queue passes
  // its high-water mark, and the write deadline ends the wait.
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  auto release = std::make_shared<bool>(false);
  serve(acc, log, [release](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
    for (int i = 0; i < 500 && !*release; ++i) co_await sleepFor(20ms);
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    // The deadline must pass while a write waits for room: one refused
    // because its deadline had passed before it began queued nothing and
    // leaves the connection as it is. Under emulation filling the kernel's
    // buffers alone can take longer than 300 ms.
    (*c)->setWriteDeadline(Clock::now() + (testkit::underEmulation() ? 3000ms : 300ms));
    std::string chunk(1 << 20, 'w');
    std::optional<Error> failure;
    for (int i = 0; i < 200 && !failure; ++i) {
      auto r = co_await (*c)->write(bytes(chunk));
      if (!r) failure = r.error();
    }
    EXPECT_TRUE(failure.has_value()) << "200 MiB went into a gateway that reads nothing";
    if (failure) {
      EXPECT_EQ(failure->kind, ErrorKind::timeout) << failure->message;
    }
    (*c)->setWriteDeadline(kNoDeadline);
    EXPECT_FALSE((co_await (*c)->write(bytes("x"))).has_value()) << "the connection ended";
    *release = true;
  });
}

TEST_F(WsConn, ReadLimit) {
  // One frame, or fragments whose sum passes the limit only at the end.
  for (bool fragmented : {false, true}) {
    auto& acc = listen();
    auto log = std::make_shared<Log>();
    auto peer = std::make_shared<Peer>();
    serve(acc, log, [peer, fragmented](ServerWs& ws, Request req) -> asio::awaitable<void> {
      co_await ws.async_accept(req, kTuple);
      ws.binary(true);
      ws.auto_fragment(fragmented);
      std::string big(kReadLimit, 'a');
      co_await ws.async_write(asio::buffer(big), kTuple);
      big.push_back('b');
      // The client's close arrives while this write may still be going.
      asio::co_spawn(ws.get_executor(), readUntilEnd(ws, peer), asio::detached);
      co_await ws.async_write(asio::buffer(big), kTuple);
      for (int i = 0; i < 500 && !peer->ended; ++i) co_await sleepFor(20ms);
    });
    run([&]() -> asio::awaitable<void> {
      auto c = co_await open(url(portOf(acc)), settings());
      EXPECT_TRUE(c.has_value());
      if (!c) co_return;
      auto first = co_await readBytes(**c, kReadLimit);
      EXPECT_EQ(first.value_or("").size(), kReadLimit) << "a message of exactly the limit";
      auto second = co_await readBytes(**c, 2 * kReadLimit);
      EXPECT_FALSE(second.has_value()) << "got " << second.value_or("").size() << " bytes";
      for (int i = 0; i < 500 && !peer->ended; ++i) co_await sleepFor(20ms);
    });
    ASSERT_TRUE(peer->closeSeen.has_value()) << fragmented;
    EXPECT_EQ(peer->closeSeen->code, websocket::close_code::too_big);
    io_.restart();
  }
}

TEST_F(WsConn, TextMessageIsAnsweredWith1003) {
  struct Case {
    const char* name;
    std::string frames;
  } cases[] = {
      {"text", std::string("\x81\x02hi", 4)},
      // Any text, also one that is no valid UTF-8 (not 1007).
      {"text that is no UTF-8", std::string("\x81\x02\xff\xfe", 4)},
      {"text begun by an empty fragment", std::string("\x01\x00\x80\x02\xc3\x28", 6)},
  };
  for (const auto& c : cases) {
    // The client aborts after the failed read, as the session does next.
    auto closeSeen = closeAnswering(c.frames, c.name, Then::abort);
    ASSERT_TRUE(closeSeen.has_value()) << c.name;
    EXPECT_EQ(closeSeen->code, websocket::close_code::unknown_data) << c.name;
    EXPECT_NE(closeSeen->reason.find("binary"), std::string::npos);
    EXPECT_NE(closeSeen->reason.find("text"), std::string::npos);
  }
}

TEST_F(WsConn, PingIsAnsweredWithSamePayload) {
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  auto peer = std::make_shared<Peer>();
  auto pong = std::make_shared<std::string>("(none)");
  serve(acc, log, [peer, pong](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
    ws.control_callback([pong](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) *pong = std::string(payload);
    });
    co_await ws.async_ping(websocket::ping_data("abc"), kTuple);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("x")), kTuple);
    co_await readUntilEnd(ws, peer);
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto r = co_await readBytes(**c, 1);
    EXPECT_EQ(r.value_or("?"), "x");
    EXPECT_TRUE((co_await (*c)->write(bytes("done"))).has_value());
    for (int i = 0; i < 250 && peer->messages.empty(); ++i) co_await sleepFor(20ms);
  });
  EXPECT_EQ(*pong, "abc");
  ASSERT_EQ(peer->messages.size(), 1u);
}

TEST_F(WsConn, GatewayCloseIsEchoedAndEndsTheStream) {
  struct Case {
    std::uint16_t code;
    bool endOfData;
  } cases[] = {{1000, true}, {1001, true}, {4000, false}, {1011, false}};
  for (const auto& c : cases) {
    auto& acc = listen();
    auto log = std::make_shared<Log>();
    auto echoed = std::make_shared<std::optional<websocket::close_reason>>();
    serve(acc, log, [c, echoed](ServerWs& ws, Request req) -> asio::awaitable<void> {
      co_await ws.async_accept(req, kTuple);
      ws.binary(true);
      co_await ws.async_write(asio::buffer(std::string("tail")), kTuple);
      auto [ec] = co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(c.code), "bye"), kTuple);
      if (!ec) *echoed = ws.reason();
      else ADD_FAILURE() << c.code << ": " << ec.message() << ", reason " << ws.reason().code;
    });
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await open(url(portOf(acc)), settings());
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return;
      auto r = co_await readBytes(**conn, 100);
      if (c.endOfData) {
        EXPECT_EQ(r.value_or("(error)"), "tail") << c.code;
        std::array<std::byte, 8> more;
        auto again = co_await (*conn)->readSome(more);
        EXPECT_EQ(again.value_or(99), 0u) << "end of data is final";
      } else {
        EXPECT_FALSE(r.has_value()) << c.code;
      }
      for (int i = 0; i < 250 && !*echoed; ++i) co_await sleepFor(20ms);
    });
    ASSERT_TRUE(echoed->has_value()) << c.code;
    EXPECT_EQ((*echoed)->code, c.code);
    io_.restart();
  }
}

TEST_F(WsConn, GatewayCloseEndsTheStreamAlsoWhenTlsIsCutAfterIt) {
  // The gateway's normal close frame, then the TCP connection ends without
  // a TLS close_notify: the stream still ends cleanly after the data.
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  serve(acc, log, [](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
    co_await writeRaw(ws, std::string("\x82\x04tail\x88\x02\x03\xe8", 10));
    std::string echo;
    std::array<char, 64> buf;
    for (int i = 0; i < 100 && echo.size() < 8; ++i) {
      auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      echo.append(buf.data(), n);
    }
    EXPECT_EQ(echo.size(), 8u) << "the echoed close frame";
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto r = co_await readBytes(**c, 100);
    EXPECT_EQ(r.value_or("(error: " + (r ? std::string() : r.error().message) + ")"), "tail");
  });
}

TEST_F(WsConn, ProtocolViolationsAreAnsweredWith1002) {
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"reserved bit", std::string("\xC2\x01" "a", 3)},
      {"unknown opcode", std::string("\x83\x01" "a", 3)},
      {"long ping", std::string("\x89\x7E\x00\x7E", 4) + std::string(126, 'p')},
      {"fragmented ping", std::string("\x09\x00", 2)},
      {"continuation without a message", std::string("\x80\x01" "a", 3)},
      {"new message inside a fragmented one", std::string("\x02\x01" "a" "\x82\x01" "b", 6)},
      {"masked frame from the server", std::string("\x82\x81\x01\x02\x03\x04\x60", 7)},
      {"one-byte close payload", std::string("\x88\x01\x03", 3)},
      // Close codes that may not be echoed: outside 1000-4999, reserved.
      {"close 999", std::string("\x88\x02\x03\xe7", 4)},
      {"close 1004", std::string("\x88\x02\x03\xec", 4)},
      {"close 1005", std::string("\x88\x02\x03\xed", 4)},
      {"close 1006", std::string("\x88\x02\x03\xee", 4)},
      {"close 1015", std::string("\x88\x02\x03\xf7", 4)},
      {"close 2999", std::string("\x88\x02\x0b\xb7", 4)},
      {"close 5000", std::string("\x88\x02\x13\x88", 4)},
      {"close 65535", std::string("\x88\x02\xff\xff", 4)},
      {"close reason that is no UTF-8", std::string("\x88\x04\x03\xe8\xc3\x28", 6)},
  };
  for (const auto& c : cases) {
    auto closeSeen = closeAnswering(c.frame, c.name, Then::wait);
    ASSERT_TRUE(closeSeen.has_value()) << c.name;
    EXPECT_EQ(closeSeen->code, websocket::close_code::protocol_error) << c.name;
  }
}

TEST_F(WsConn, AbortAndContextEndCloseWithoutCloseFrame) {
  enum class How { abort, context };
  for (How how : {How::abort, How::context}) {
    Context ctx;
    auto& acc = listen();
    auto log = std::make_shared<Log>();
    auto peer = std::make_shared<Peer>();
    serve(acc, log, [peer](ServerWs& ws, Request req) -> asio::awaitable<void> {
      co_await ws.async_accept(req, kTuple);
      co_await readUntilEnd(ws, peer);
    });
    run([&]() -> asio::awaitable<void> {
      auto c = co_await dial(ctx, url(portOf(acc)), HeaderList(), settings());
      EXPECT_TRUE(c.has_value());
      if (!c) co_return;
      Connection* conn = c->get();
      asio::co_spawn(
          io_,
          [&, conn]() -> asio::awaitable<void> {
            co_await sleepFor(100ms);
            if (how == How::abort) {
              conn->abort();
            } else {
              ctx.cancel();
            }
          },
          asio::detached);
      std::array<std::byte, 16> buf;
      auto r = co_await conn->readSome(buf);
      EXPECT_FALSE(r.has_value());
      if (!r && how == How::context) {
        EXPECT_EQ(r.error().kind, ErrorKind::canceled);
      }
      EXPECT_FALSE((co_await conn->write(bytes("late"))).has_value());
      conn->abort();
      conn->close();
      c->reset();
      for (int i = 0; i < 250 && !peer->ended; ++i) co_await sleepFor(20ms);
    });
    EXPECT_TRUE(peer->ended);
    EXPECT_FALSE(peer->closeSeen.has_value()) << "no close frame on abort";
    EXPECT_TRUE(peer->messages.empty());
    io_.restart();
  }
}

TEST_F(WsConn, CloseAgainstASilentGatewayEndsAfterTheWaitLimit) {
  // The gateway reads the raw bytes under TLS and never answers the close
  // frame: the connection must still end, after closeWaitTimeout.
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  auto received = std::make_shared<std::string>();
  auto endedAt = std::make_shared<std::optional<Clock::time_point>>();
  serve(acc, log, [received, endedAt](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
    std::array<char, 256> buf;
    for (int i = 0; i < 100; ++i) {
      auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      received->append(buf.data(), n);
    }
    *endedAt = Clock::now();
  });
  Clock::time_point closedAt;
  run([&]() -> asio::awaitable<void> {
    auto st = settings();
    st.closeWaitTimeout = 300ms;
    auto c = co_await open(url(portOf(acc)), st);
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    closedAt = Clock::now();
    (*c)->close();
    (*c)->close();
    c->reset();
    for (int i = 0; i < 250 && !*endedAt; ++i) co_await sleepFor(20ms);
  });
  ASSERT_TRUE(endedAt->has_value());
  EXPECT_GE(**endedAt - closedAt, 250ms) << "the gateway was given time to answer";
  EXPECT_LT(**endedAt - closedAt, 3s);
  // One masked close frame: FIN + opcode 8, mask bit + length 2, key, code.
  ASSERT_EQ(received->size(), 8u) << "exactly one close frame";
  EXPECT_EQ(static_cast<unsigned char>((*received)[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>((*received)[1]), 0x82);
  unsigned code = (static_cast<unsigned char>((*received)[6] ^ (*received)[2]) << 8) |
                  static_cast<unsigned char>((*received)[7] ^ (*received)[3]);
  EXPECT_EQ(code, 1000u);
}

TEST_F(WsConn, AWebSocketCloseEndsTheTcpConnection) {
  // The gateway keeps TCP open and never sends a TLS close_notify. After the
  // echo of its close frame the agent ends TCP at once; after a close frame
  // of its own it waits for the gateway's at most closeWaitTimeout.
  struct Case {
    const char* name;
    std::string frames;
    std::size_t readLimit;
    bool echo;  // the agent answers the gateway's close (else starts one)
  } cases[] = {
      {"gateway's close 1000 echoed", std::string("\x88\x02\x03\xe8", 4), kReadLimit, true},
      {"gateway's close 4000 echoed", std::string("\x88\x02\x0f\xa0", 4), kReadLimit, true},
      {"1002 after a reserved bit", std::string("\xC2\x01" "a", 3), kReadLimit, false},
      {"1009 after a message over the limit", std::string("\x82\x0b" "0123456789a", 13), 10, false},
  };
  for (const auto& c : cases) {
    auto& acc = listen();
    auto log = std::make_shared<Log>();
    auto written = std::make_shared<std::optional<Clock::time_point>>();
    auto endedAt = std::make_shared<std::optional<Clock::time_point>>();
    auto received = std::make_shared<std::string>();
    serve(acc, log, [&c, written, endedAt, received](ServerWs& ws, Request req) -> asio::awaitable<void> {
      co_await ws.async_accept(req, kTuple);
      co_await writeRaw(ws, c.frames);
      *written = Clock::now();
      std::array<char, 256> buf;
      for (int i = 0; i < 100; ++i) {
        auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(buf), kTuple);
        if (ec) break;
        received->append(buf.data(), n);
      }
      *endedAt = Clock::now();
    });
    run([&]() -> asio::awaitable<void> {
      auto st = settings();
      st.closeWriteTimeout = 5s;
      st.closeWaitTimeout = 300ms;
      auto conn = co_await open(url(portOf(acc)), st);
      EXPECT_TRUE(conn.has_value()) << c.name;
      if (!conn) co_return;
      (*conn)->setReadLimit(c.readLimit);
      auto r = co_await readBytes(**conn, 100);
      (void)r;
      // The connection is kept, as a session keeps it until it winds down.
      for (int i = 0; i < 500 && !*endedAt; ++i) co_await sleepFor(20ms);
    }, 30s);
    ASSERT_TRUE(written->has_value() && endedAt->has_value()) << c.name;
    auto took = **endedAt - **written;
    EXPECT_LT(took, 2s) << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (!c.echo) {
      EXPECT_GE(took, 250ms) << c.name << ": the gateway was given time to answer";
    }
    ASSERT_GE(received->size(), 8u) << c.name << ": a close frame";
    EXPECT_EQ(static_cast<unsigned char>((*received)[0]), 0x88) << c.name;
    io_.restart();
  }
}

TEST_F(WsConn, ReadDeadlineTimesOutAndLeavesTheStreamUsable) {
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  serve(acc, log, [](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
    co_await sleepFor(400ms);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("late")), kTuple);
    beast::flat_buffer b;
    co_await ws.async_read(b, kTuple);
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    (*c)->setReadDeadline(Clock::now() + 100ms);
    std::array<std::byte, 16> buf;
    auto r = co_await (*c)->readSome(buf);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    }
    (*c)->setReadDeadline(kNoDeadline);
    auto got = co_await readBytes(**c, 4);
    EXPECT_EQ(got.value_or("(error)"), "late");
  });
}


}  // namespace
}  // namespace quorvane::wsconn
