#include "internal/wsconn/ws_conn.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "devplane/pki.hpp"
#include "tests/testkit/process.hpp"
#include "tests/testkit/ws_accept.hpp"
#include "tests/testkit/ws_gateway.hpp"
#include "tests/wsconn/env_guard.hpp"

namespace quorvane::wsconn {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::ProxyEnvGuard;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Request = testkit::gw::Request;
using ServerWs = testkit::gw::ServerWs;
using Handler = testkit::gw::Handler;
using Log = testkit::gw::Log;
using Peer = testkit::gw::Peer;
using testkit::readUntilEnd;
using testkit::switchAnswer;
using testkit::writeRaw;

std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

class WsConn : public ::testing::Test {
 protected:
  DialSettings settings() {
    DialSettings s;
    s.trustFile = gateway_.trustFile();
    return s;
  }

  std::string url(unsigned short port, const std::string& rest = "/api/agent/tunnel?id=a+b",
                  const std::string& host = "127.0.0.1") {
    return "wss://" + host + ":" + std::to_string(port) + rest;
  }

  tcp::acceptor& listen() { return gateway_.listen(); }
  static unsigned short portOf(tcp::acceptor& a) { return testkit::WsGateway::portOf(a); }
  void serve(tcp::acceptor& acc, std::shared_ptr<Log> log, Handler handler, int count = 1,
             ssl::context* tls = nullptr) {
    gateway_.serve(acc, std::move(log), std::move(handler), count, tls);
  }

  // Runs the test body on the fixture's io_context, bounded in time.
  template <class Make>
  void run(Make make, std::chrono::seconds limit = 60s) {
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await make();
          done = true;
          io_.stop();
        },
        asio::detached);
    io_.run_for(limit);
    EXPECT_TRUE(done) << "the test body did not finish in time";
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> open(const std::string& u,
                                                            DialSettings st) {
    HeaderList headers;
    headers.emplace_back("Authorization", "Bearer sekrit");
    co_return co_await dial(ctx_, u, std::move(headers), st);
  }

  // What the client does after the read that a hostile frame made fail.
  enum class Then { wait, abort };
  // A gateway that sends `frames` right after the upgrade; the client's
  // read must fail (checked, labelled `name`). Returns the close frame the
  // gateway received, if any came within 5 s.
  std::optional<websocket::close_reason> closeAnswering(const std::string& frames, const char* name,
                                                        Then then);

  ProxyEnvGuard env_;
  testkit::TempDir dir_;
  Context ctx_;  // outlives every connection, also those of an unfinished body
  asio::io_context io_;
  testkit::WsGateway gateway_{io_, dir_.path()};
};

// Reads from c until `want` bytes, an error or end of data.
asio::awaitable<Result<std::string>> readBytes(Connection& c, std::size_t want) {
  std::string got;
  std::vector<std::byte> buf(65536);
  while (got.size() < want) {
    auto r = co_await c.readSome(buf);
    if (!r) co_return std::unexpected(r.error());
    if (*r == 0) break;
    got += text(std::span<const std::byte>(buf.data(), *r));
  }
  co_return got;
}

std::optional<websocket::close_reason> WsConn::closeAnswering(const std::string& frames,
                                                              const char* name, Then then) {
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  auto peer = std::make_shared<Peer>();
  serve(acc, log, [frames, peer](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
    co_await writeRaw(ws, frames);
    co_await readUntilEnd(ws, peer);
  });
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(conn.has_value()) << name;
    if (!conn) co_return;
    auto r = co_await readBytes(**conn, 10);
    EXPECT_FALSE(r.has_value()) << name;
    if (then == Then::abort) {
      (*conn)->abort();  // the close frame already begun still goes out
      conn->reset();
    }
    for (int i = 0; i < 250 && !peer->ended; ++i) co_await sleepFor(20ms);
  });
  io_.restart();
  return peer->closeSeen;
}

TEST_F(WsConn, HandshakeRequestCarriesExactlyTheseHeaders) {
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  serve(acc, log, [](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
  }, 2);
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto c = co_await open(url(portOf(acc)), settings());
      EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    }
  });
  ASSERT_EQ(log->requests.size(), 2u);
  const Request& r = log->requests[0];
  EXPECT_EQ(r.method(), http::verb::get);
  EXPECT_EQ(r.target(), "/api/agent/tunnel?id=a+b");
  EXPECT_EQ(r.version(), 11);
  std::set<std::string> names;
  for (const auto& f : r) {
    std::string n(f.name_string());
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    EXPECT_TRUE(names.insert(n).second) << "repeated header " << n;
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "connection", "upgrade",
                                          "sec-websocket-version", "sec-websocket-key",
                                          "authorization"}));
  EXPECT_EQ(r[http::field::host], "127.0.0.1:" + std::to_string(portOf(acc)));
  EXPECT_EQ(r[http::field::connection], "Upgrade");
  EXPECT_EQ(r[http::field::upgrade], "websocket");
  EXPECT_EQ(r[http::field::sec_websocket_version], "13");
  EXPECT_EQ(r[http::field::authorization], "Bearer sekrit");
  std::string key(r[http::field::sec_websocket_key]);
  unsigned char raw[64];
  ASSERT_EQ(key.size(), 24u);
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24), 18)
      << "16 bytes plus two padding bytes";
  EXPECT_NE(key, std::string(log->requests[1][http::field::sec_websocket_key]));
}

TEST_F(WsConn, AnswerChecks) {
  struct Case {
    const char* name;
    std::function<std::string(const Request&)> answer;
    bool ok;
  } cases[] = {
      {"200", [](const Request&) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"; },
       false},
      {"401",
       [](const Request&) { return "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"; },
       false},
      {"bad accept",
       [](const Request& r) { return switchAnswer(r, "", testkit::webSocketAccept("AAAAAAAAAAAAAAAAAAAAAA==")); },
       false},
      {"no upgrade token",
       [](const Request& r) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n"
                "Sec-WebSocket-Accept: " +
                testkit::webSocketAccept(std::string(r[http::field::sec_websocket_key])) + "\r\n\r\n";
       },
       false},
      {"subprotocol selected",
       [](const Request& r) { return switchAnswer(r, "Sec-WebSocket-Protocol: chat\r\n"); },
       false},
      {"extension selected",
       [](const Request& r) {
         return switchAnswer(r, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
       },
       false},
      {"garbage", [](const Request&) { return "garbage\r\n\r\n"; }, false},
      {"HTTP/1.0 101",
       [](const Request& r) {
         auto s = switchAnswer(r);
         return s.replace(0, 8, "HTTP/1.0");
       },
       false},
      {"tokens in other case, empty protocol and extension headers",
       [](const Request& r) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, UPGRADE\r\n"
                "Upgrade: WebSocket\r\nSec-WebSocket-Accept: " +
                testkit::webSocketAccept(std::string(r[http::field::sec_websocket_key])) +
                "\r\nSec-WebSocket-Protocol: \r\nSec-WebSocket-Extensions: ,\r\n\r\n";
       },
       true},
  };
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  int index = 0;
  serve(acc, log, [&](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await writeRaw(ws, cases[index].answer(req));
  }, static_cast<int>(std::size(cases)));
  run([&]() -> asio::awaitable<void> {
    for (index = 0; index < static_cast<int>(std::size(cases)); ++index) {
      auto c = co_await open(url(portOf(acc)), settings());
      EXPECT_EQ(c.has_value(), cases[index].ok)
          << cases[index].name << ": " << (c ? "connected" : c.error().message);
    }
  });
}

TEST_F(WsConn, RefusedAnswerBodyIsReadForAtMost1024BytesAnd3Seconds) {
  struct Case {
    const char* name;
    std::string head;
    std::size_t chunk;
    std::chrono::milliseconds every;
    bool slow;  // ends by the time limit, not by the byte limit
  } cases[] = {
      {"steady body of a stated length",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 5000000\r\n\r\n", 100, 20ms, false},
      {"trickle until the connection ends",
       "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n", 10, 300ms, true},
  };
  for (const auto& c : cases) {
    auto& acc = listen();
    auto log = std::make_shared<Log>();
    auto sent = std::make_shared<std::size_t>(0);
    serve(acc, log, [c, sent](ServerWs& ws, Request) -> asio::awaitable<void> {
      co_await writeRaw(ws, c.head);
      std::string piece(c.chunk, 'x');
      for (int i = 0; i < 200; ++i) {
        auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(piece), kTuple);
        if (ec) co_return;
        *sent += n;
        co_await sleepFor(c.every);
      }
    });
    run([&]() -> asio::awaitable<void> {
      auto start = Clock::now();
      auto r = co_await open(url(portOf(acc)), settings());
      auto took = Clock::now() - start;
      std::size_t sentAtFailure = *sent;
      EXPECT_FALSE(r.has_value()) << c.name;
      if (!r) {
        EXPECT_NE(r.error().message.find("401"), std::string::npos) << r.error().message;
      }
      EXPECT_LT(took, 6s) << c.name;
      if (c.slow) {
        EXPECT_GE(took, 2500ms) << c.name << ": the body was cut before its time";
      } else {
        EXPECT_GE(sentAtFailure, 1024u) << c.name;
        EXPECT_LE(sentAtFailure, 1024u + 3 * c.chunk) << c.name << ": read past 1024 body bytes";
      }
    });
    io_.restart();
  }
}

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
  // socket), then a burst larger than the high-water mark, which does.
  const std::size_t sizes[] = {1, 125, 126, 127, 16370, 16384, 16385, 65535, 65536, 200000, 3};
  std::vector<std::string> want;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string m(sizes[i], '\0');
    for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    want.push_back(std::move(m));
  }
  for (int i = 0; i < 6; ++i) want.push_back(std::string(300000, static_cast<char>('0' + i)));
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
    for (std::size_t i = 6; i < want.size(); ++i) {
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
    (*c)->setWriteDeadline(Clock::now() + 300ms);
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

TEST_F(WsConn, Redirects) {
  struct Case {
    const char* name;
    std::string location;  // "{B}" is replaced by the second server's port
    bool ok;
    int finalRequestsOnB;
  } cases[] = {
      {"https on the same host, other port", "https://127.0.0.1:{B}/next", true, 1},
      {"wss on the same host", "wss://127.0.0.1:{B}/next?x=1", true, 1},
      {"relative", "/relative?y=2", true, 0},
      {"plain http", "http://127.0.0.1:{B}/next", false, 0},
      {"plain ws", "ws://127.0.0.1:{B}/next", false, 0},
      {"another host", "wss://localhost:{B}/next", false, 0},
  };
  for (const auto& c : cases) {
    auto& a = listen();
    auto& b = listen();
    std::string loc = c.location;
    if (auto at = loc.find("{B}"); at != std::string::npos) {
      loc.replace(at, 3, std::to_string(portOf(b)));
    }
    auto logA = std::make_shared<Log>();
    auto logB = std::make_shared<Log>();
    Handler upgradeOrRedirect = [loc](ServerWs& ws, Request req) -> asio::awaitable<void> {
      if (req.target().starts_with("/start")) {
        co_await writeRaw(ws, "HTTP/1.1 302 Found\r\nLocation: " + loc +
                                  "\r\nContent-Length: 0\r\n\r\n");
        co_return;
      }
      co_await ws.async_accept(req, kTuple);
      beast::flat_buffer fb;
      co_await ws.async_read(fb, kTuple);
    };
    serve(a, logA, upgradeOrRedirect, 2);
    serve(b, logB, upgradeOrRedirect);
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await open(url(portOf(a), "/start"), settings());
      EXPECT_EQ(conn.has_value(), c.ok) << c.name << ": " << (conn ? "" : conn.error().message);
    });
    EXPECT_EQ(static_cast<int>(logB->requests.size()), c.finalRequestsOnB) << c.name;
    if (c.ok) {
      const Request& last = c.finalRequestsOnB ? logB->requests.back() : logA->requests.back();
      EXPECT_EQ(last[http::field::authorization], "Bearer sekrit") << c.name;
      EXPECT_NE(std::string(last.target()), "/start") << c.name;
    }
    io_.restart();
  }
}

TEST_F(WsConn, RedirectsAreBoundedAndHostsComparedWithoutCase) {
  auto& a = listen();
  auto log = std::make_shared<Log>();
  std::string self = "wss://LocalHost:" + std::to_string(portOf(a)) + "/start";
  serve(a, log, [self](ServerWs& ws, Request) -> asio::awaitable<void> {
    co_await writeRaw(ws, "HTTP/1.1 307 Again\r\nLocation: " + self + "\r\nContent-Length: 0\r\n\r\n");
  }, 10);
  run([&]() -> asio::awaitable<void> {
    auto st = settings();
    st.maxRedirects = 2;
    auto conn = co_await open(url(portOf(a), "/start", "localhost"), st);
    EXPECT_FALSE(conn.has_value());
  });
  EXPECT_EQ(log->requests.size(), 3u) << "the first request and two redirects";
}

// A CONNECT proxy of the test's own: records the request head, answers with
// `answer` and, for a 2xx answer, splices the connection to the target.
struct ProxyLog {
  std::vector<http::request<http::empty_body>> requests;
};

asio::awaitable<void> splice(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

void runProxy(asio::io_context& io, tcp::acceptor& acc, std::shared_ptr<ProxyLog> log,
              std::string answer) {
  using namespace asio::experimental::awaitable_operators;
  asio::co_spawn(
      io,
      [&acc, log, answer]() -> asio::awaitable<void> {
        auto [aec, sock] = co_await acc.async_accept(kTuple);
        if (aec) co_return;
        beast::flat_buffer buf;
        http::request_parser<http::empty_body> p;
        auto [rec, rn] = co_await http::async_read_header(sock, buf, p, kTuple);
        if (rec) co_return;
        log->requests.push_back(p.get());
        co_await asio::async_write(sock, asio::buffer(answer), kTuple);
        if (!answer.starts_with("HTTP/1.1 200")) co_return;
        std::string target(p.get().target());
        auto colon = target.rfind(':');
        tcp::socket up(sock.get_executor());
        auto [cec] = co_await up.async_connect(
            tcp::endpoint(asio::ip::make_address(target.substr(0, colon)),
                          static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))),
            kTuple);
        if (cec) co_return;
        co_await (splice(sock, up) && splice(up, sock));
      },
      asio::detached);
}

TEST_F(WsConn, ThroughAConnectProxy) {
  struct Case {
    const char* name;
    std::string answer;
    bool bypass;  // the gateway is listed in no_proxy
    bool ok;
  } cases[] = {
      {"tunnel", "HTTP/1.1 200 Connection established\r\n\r\n", false, true},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false, false},
      {"garbage", "SSH-2.0-nonsense\r\n\r\n", false, false},
      {"bypassed", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true, true},
  };
  for (const auto& c : cases) {
    auto& gw = listen();
    auto& px = listen();
    auto log = std::make_shared<Log>();
    auto proxyLog = std::make_shared<ProxyLog>();
    serve(gw, log, [](ServerWs& ws, Request req) -> asio::awaitable<void> {
      co_await ws.async_accept(req, kTuple);
      beast::flat_buffer fb;
      co_await ws.async_read(fb, kTuple);
    });
    runProxy(io_, px, proxyLog, c.answer);
    std::string proxyUrl = "http://us%3Aer:p%40ss@127.0.0.1:" + std::to_string(portOf(px));
    ProxyEnvGuard::set("HTTPS_PROXY", "http://127.0.0.1:1");  // the lower-case one wins
    ProxyEnvGuard::set("https_proxy", proxyUrl.c_str());
    ProxyEnvGuard::set("no_proxy", c.bypass ? "example.com, 127.0.0.1" : "example.com");
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await open(url(portOf(gw)), settings());
      EXPECT_EQ(conn.has_value(), c.ok) << c.name << ": " << (conn ? "" : conn.error().message);
    });
    if (c.bypass) {
      EXPECT_TRUE(proxyLog->requests.empty());
    } else {
      ASSERT_EQ(proxyLog->requests.size(), 1u) << c.name;
      const auto& r = proxyLog->requests[0];
      std::string authority = "127.0.0.1:" + std::to_string(portOf(gw));
      EXPECT_EQ(r.method(), http::verb::connect);
      EXPECT_EQ(r.target(), authority);
      EXPECT_EQ(r[http::field::host], authority);
      EXPECT_EQ(r[http::field::proxy_authorization], "Basic " + base64(
          reinterpret_cast<const unsigned char*>("us:er:p@ss"), 10));
      EXPECT_EQ(r.count(http::field::authorization), 0u) << "the bearer credential stays inside TLS";
    }
    if (c.ok) {
      ASSERT_EQ(log->requests.size(), 1u) << c.name;
      EXPECT_EQ(log->requests[0][http::field::authorization], "Bearer sekrit");
    }
    io_.restart();
  }
}

TEST_F(WsConn, StallsAndCancellation) {
  // A server that accepts TCP and then never speaks TLS: the TLS limit.
  {
    auto& acc = listen();
    tcp::socket held(io_);
    acc.async_accept(held, [](boost::system::error_code) {});
    run([&]() -> asio::awaitable<void> {
      auto st = settings();
      st.tlsTimeout = 300ms;
      auto start = Clock::now();
      auto c = co_await open(url(portOf(acc)), st);
      EXPECT_FALSE(c.has_value());
      if (!c) {
        EXPECT_EQ(c.error().kind, ErrorKind::timeout) << c.error().message;
      }
      EXPECT_LT(Clock::now() - start, 5s);
    });
    io_.restart();
  }
  // A server that reads the upgrade request and never answers: only the
  // context ends the wait.
  {
    auto& acc = listen();
    auto log = std::make_shared<Log>();
    serve(acc, log, [](ServerWs& ws, Request) -> asio::awaitable<void> {
      beast::flat_buffer b;
      co_await ws.next_layer().async_read_some(b.prepare(16), kTuple);
    });
    run([&]() -> asio::awaitable<void> {
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            co_await sleepFor(1500ms);
            ctx_.cancel();
          },
          asio::detached);
      auto start = Clock::now();
      auto c = co_await open(url(portOf(acc)), settings());
      auto took = Clock::now() - start;
      EXPECT_FALSE(c.has_value());
      if (!c) {
        EXPECT_EQ(c.error().kind, ErrorKind::canceled) << c.error().message;
      }
      EXPECT_GE(took, 1400ms) << "no limit of its own on the answer";
      EXPECT_LT(took, 5s);
    });
    EXPECT_EQ(log->requests.size(), 1u);
    io_.restart();
  }
  // The same silent server with a short limit on the upgrade answer: the
  // dial fails as any dial error does, without the context's help.
  {
    auto& acc = listen();
    auto log = std::make_shared<Log>();
    serve(acc, log, [](ServerWs& ws, Request) -> asio::awaitable<void> {
      beast::flat_buffer b;
      co_await ws.next_layer().async_read_some(b.prepare(16), kTuple);
    });
    run([&]() -> asio::awaitable<void> {
      auto st = settings();
      st.upgradeTimeout = 300ms;
      auto start = Clock::now();
      Context ctx;  // the fixture's has ended above
      auto c = co_await dial(ctx, url(portOf(acc)), HeaderList(), st);
      auto took = Clock::now() - start;
      EXPECT_FALSE(c.has_value());
      if (!c) {
        EXPECT_EQ(c.error().kind, ErrorKind::timeout) << c.error().message;
      }
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 5s);
    }, 20s);
    EXPECT_EQ(log->requests.size(), 1u);
    io_.restart();
  }
}

TEST_F(WsConn, CertificateMustBeTrustedAndMatchTheHost) {
  auto ca = devplane::CertificateAuthority::create();
  ASSERT_TRUE(ca);
  auto elsewhere = ca->issueServer({"10.9.9.9"}, {"gw.invalid"});
  ASSERT_TRUE(elsewhere);
  ssl::context wrongName(ssl::context::tls_server);
  wrongName.use_certificate_chain(asio::buffer(elsewhere->certificate));
  wrongName.use_private_key(asio::buffer(elsewhere->privateKey), ssl::context::pem);
  testkit::writeFile(dir_ / "other.pem", ca->certificatePem());

  auto& acc = listen();
  auto& misnamed = listen();
  auto log = std::make_shared<Log>();
  Handler accept = [](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
  };
  serve(acc, log, accept, 3);
  serve(misnamed, log, accept, 1, &wrongName);
  run([&]() -> asio::awaitable<void> {
    auto st = settings();
    st.trustFile = (dir_ / "other.pem").string();
    auto untrusted = co_await open(url(portOf(acc)), st);
    EXPECT_FALSE(untrusted.has_value()) << "a certificate from a CA not in the trust store";
    auto mismatch = co_await open(url(portOf(misnamed)), st);
    EXPECT_FALSE(mismatch.has_value()) << "a trusted certificate for another host";
    auto byName = co_await open(url(portOf(acc), "/", "localhost"), settings());
    EXPECT_TRUE(byName.has_value()) << (byName ? "" : byName.error().message);
    auto byAddress = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(byAddress.has_value()) << (byAddress ? "" : byAddress.error().message);
  });
  EXPECT_EQ(log->requests.size(), 2u) << "no request went out over an unverified connection";
}

TEST_F(WsConn, DialRefusesOtherSchemesAndEndedContexts) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE((co_await open("ws://127.0.0.1:1/", settings())).has_value());
    EXPECT_FALSE((co_await open("http://127.0.0.1:1/", settings())).has_value());
    EXPECT_FALSE((co_await open("not a url", settings())).has_value());
    ctx_.cancel();
    auto c = co_await open("wss://127.0.0.1:1/", settings());
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_EQ(c.error().kind, ErrorKind::canceled);
    }
  });
}

}  // namespace
}  // namespace quorvane::wsconn
