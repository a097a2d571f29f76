// The dialled channel with the frame codec against an independent
// WebSocket peer (Beast's server role over TLS): messages both ways,
// sealed into records and flushed together, and the end of the gateway's
// connection without a TLS close_notify.
#include "tests/wsconn/gateway_fixture.hpp"

namespace quorvane::wsconn {
namespace {

class WsChannel : public WsGatewayFixture {};

TEST_F(WsChannel, MessagesCrossBothWaysWithAnIndependentPeer) {
  // Sizes around the frame-length forms and the 16 KiB record, and larger
  // than the 256 KiB the channel seals ahead of the kernel, all framed in
  // one go and flushed together.
  const std::size_t sizes[] = {1, 125, 126, 127, 16370, 16384, 16385, 65535, 65536, 200000, 3, 300000, 300000};
  std::vector<std::string> want;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string m(sizes[i], '\0');
    for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    want.push_back(std::move(m));
  }
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  auto peer = std::make_shared<Peer>();
  serve(acc, log, [peer](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
    ws.binary(true);
    ws.read_message_max(1 << 22);
    co_await ws.async_write(asio::buffer(std::string("hello")), kTuple);
    co_await ws.async_write(asio::buffer(std::string("world!!")), kTuple);
    // An empty message, then one in two fragments.
    co_await ws.async_write(asio::buffer(std::string()), kTuple);
    co_await ws.async_write_some(false, asio::buffer(std::string("fra")), kTuple);
    co_await ws.async_write_some(true, asio::buffer(std::string("gment")), kTuple);
    co_await readUntilEnd(ws, peer);
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    if (!c) co_return;
    FrameEncoder encoder;
    for (const auto& m : want) encoder.append((*c)->out(), kOpBinary, m);
    encoder.append((*c)->out(), kOpClose, std::string("\x03\xe8", 2));
    EXPECT_TRUE((co_await (*c)->sendAll()).has_value());
    auto got = co_await receiveUntilEnd(**c);
    EXPECT_EQ(got.items, (std::vector<std::string>{"hello", "world!!", "", "fragment", "close:1000"}));
    // The closing handshake is complete: our side of TCP ends, as the
    // channel's owner does.
    (*c)->close();
    for (int i = 0; i < 250 && !peer->ended; ++i) co_await sleepFor(20ms);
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

TEST_F(WsChannel, DataBeforeAnEndWithoutCloseNotifyIsDeliveredAndTheEndIsClean) {
  // The gateway's message and normal close frame, then, after our echo,
  // the TCP connection ends without a TLS close_notify: the plaintext
  // still arrives, and the end reads as the end of data, not a failure.
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  auto echo = std::make_shared<std::string>();
  serve(acc, log, [echo](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
    co_await writeRaw(ws, std::string("\x82\x04tail\x88\x02\x03\xe8", 10));
    std::array<char, 64> buf;
    for (int i = 0; i < 100 && echo->size() < 8; ++i) {
      auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      echo->append(buf.data(), n);
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    if (!c) co_return;
    auto got = co_await receiveUntilEnd(**c);
    EXPECT_EQ(got.items, (std::vector<std::string>{"tail", "close:1000"}));
    const std::vector<std::string> close1000{std::string("\x03\xe8", 2)};
    EXPECT_TRUE((co_await sendMessages(**c, close1000, kOpClose)).has_value());
    std::optional<Error> end;
    for (int i = 0; i < 100 && !end; ++i) {
      (*c)->in().clear();
      auto more = co_await (*c)->receiveMore();
      if (!more) end = more.error();
    }
    EXPECT_TRUE(end.has_value()) << "the connection did not end";
    if (end) {
      EXPECT_EQ(end->kind, ErrorKind::endOfData) << end->message;
    }
  });
  EXPECT_EQ(echo->size(), 8u) << "the echoed close frame";
}

}  // namespace
}  // namespace quorvane::wsconn
