// The gateway session's loop at the wire: tunnelSession dials a loopback
// gateway (testkit::WsGateway) and runs its loop, forwarding to a local
// application on the same io_context. The gateway is either honest (the
// multiplexer's server role over its WebSocket, opening streams and
// writing requests) or hostile (raw frames under TLS, reading back every
// byte the agent sends).
#include "internal/tunnel/session.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <gtest/gtest.h>

#include "internal/mux/session.hpp"
#include "internal/mux/stream.hpp"
#include "internal/wsconn/dial.hpp"
#include "tests/testkit/env_guard.hpp"
#include "tests/testkit/local_app.hpp"
#include "tests/testkit/process.hpp"
#include "tests/testkit/run_io.hpp"
#include "tests/testkit/ws_gateway.hpp"

namespace quorvane::tunnel {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testkit::kTuple;
using ServerWs = testkit::gw::ServerWs;
using Request = testkit::gw::Request;

const std::string kFailure =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n"
    "Local application request failed";

std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// Polls `done` every 10 ms for at most `limit`; returns its last value.
template <class Pred>
asio::awaitable<bool> waitUntil(Pred done, std::chrono::milliseconds limit = 5000ms) {
  for (auto i = limit / 10ms; i > 0 && !done(); --i) co_await sleepFor(10ms);
  co_return done();
}

// ---- the honest gateway ----------------------------------------------------------

// The gateway's WebSocket as the byte stream its multiplexer runs on:
// binary messages in and out, one message per write.
class GatewayStream final : public ByteStream {
 public:
  explicit GatewayStream(ServerWs& ws) : ws_(ws) {}

  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) override {
    for (int i = 0; i < 100000; ++i) {
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
      if (ec == websocket::error::closed) co_return std::size_t{0};
      if (ec) co_return fail("the gateway's read failed: " + ec.message());
      if (n > 0) co_return n;
    }
    co_return fail("too many empty messages");
  }
  asio::awaitable<Result<void>> write(std::span<const std::byte> data) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return fail("the gateway's write failed: " + ec.message());
    co_return Result<void>{};
  }
  void close() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  asio::any_io_executor executor() override { return ws_.get_executor(); }

 private:
  ServerWs& ws_;
};

// What the gateway read from one stream until its end.
struct Answer {
  std::string bytes;
  bool fin = false;  // ended by the agent's FIN (else by an error)
};

// Reads the stream until the agent half-closes it, at most 10 s.
asio::awaitable<Answer> readAnswer(mux::Stream& st) {
  Answer a;
  st.setReadDeadline(Clock::now() + 10s);
  std::vector<std::byte> buf(65536);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await st.readSome(buf);
    if (!n) break;
    if (*n == 0) {
      a.fin = true;
      break;
    }
    a.bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return a;
}

// Opens a stream and writes `request` on it; null when either fails.
asio::awaitable<std::shared_ptr<mux::Stream>> openWith(mux::Session& s, const std::string& request) {
  auto st = co_await s.open();
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
  if (!st) co_return nullptr;
  auto w = co_await (*st)->write(bytes(request));
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message);
  co_return *st;
}

// What the gateway does with its multiplexer session once it runs.
using Scenario = std::function<asio::awaitable<void>(mux::Session&)>;

// ---- the hostile gateway ----------------------------------------------------------

// One frame the agent sent (the agent masks every frame; unmasked here).
struct AgentFrame {
  unsigned op = 0;
  std::string payload;
};

std::uint64_t bigEndian(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// The agent's frames in `in`; nullopt if the bytes are not whole, final,
// masked frames.
std::optional<std::vector<AgentFrame>> agentFrames(std::string_view in) {
  std::vector<AgentFrame> out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    if (in.size() - pos < 2) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(in[pos]);
    const auto b1 = static_cast<unsigned char>(in[pos + 1]);
    if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) == 0) return std::nullopt;
    const unsigned len7 = b1 & 0x7F;
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    if (in.size() - pos < 2 + extra + 4) return std::nullopt;
    const std::uint64_t len = extra ? bigEndian(in.substr(pos + 2, extra)) : len7;
    const std::size_t head = 2 + extra + 4;
    if (in.size() - pos - head < len) return std::nullopt;
    AgentFrame f;
    f.op = b0 & 0x0F;
    f.payload.assign(in.substr(pos + head, len));
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= in[pos + 2 + extra + (i & 3)];
    out.push_back(std::move(f));
    pos += head + len;
  }
  return out;
}

// A multiplexer frame header as the gateway writes it.
std::string muxHeader(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                      std::uint32_t len) {
  const unsigned char h[12] = {version,
                               type,
                               static_cast<unsigned char>(flags >> 8),
                               static_cast<unsigned char>(flags),
                               static_cast<unsigned char>(id >> 24),
                               static_cast<unsigned char>(id >> 16),
                               static_cast<unsigned char>(id >> 8),
                               static_cast<unsigned char>(id),
                               static_cast<unsigned char>(len >> 24),
                               static_cast<unsigned char>(len >> 16),
                               static_cast<unsigned char>(len >> 8),
                               static_cast<unsigned char>(len)};
  return std::string(reinterpret_cast<const char*>(h), 12);
}

// One multiplexer frame the agent sent.
struct MuxFrame {
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t id = 0;
  std::uint32_t length = 0;
  std::string payload;  // data frames only
};

// The multiplexer frames in the agent's binary messages, where every
// multiplexer write is a message of its own: a 12-byte header, and for a
// data frame with a payload, that payload as the very next message.
// nullopt when the messages break that rule.
std::optional<std::vector<MuxFrame>> muxFrames(const std::vector<AgentFrame>& frames) {
  std::vector<MuxFrame> out;
  bool payloadDue = false;
  for (const auto& f : frames) {
    if (payloadDue) {
      if (f.op != 0x2 || f.payload.size() != out.back().length) return std::nullopt;
      out.back().payload = f.payload;
      payloadDue = false;
      continue;
    }
    if (f.op != 0x2) continue;
    if (f.payload.size() != 12 || f.payload[0] != 0) return std::nullopt;
    const std::string_view h(f.payload);
    MuxFrame m;
    m.type = static_cast<std::uint8_t>(h[1]);
    m.flags = static_cast<std::uint16_t>(bigEndian(h.substr(2, 2)));
    m.id = static_cast<std::uint32_t>(bigEndian(h.substr(4, 4)));
    m.length = static_cast<std::uint32_t>(bigEndian(h.substr(8, 4)));
    payloadDue = m.type == 0 && m.length > 0;
    out.push_back(std::move(m));
  }
  if (payloadDue) return std::nullopt;
  return out;
}

// One unmasked, final binary WebSocket frame around `payload`.
std::string binaryFrame(const std::string& payload) {
  std::string f("\x82", 1);
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(std::uint64_t{n} >> shift));
  }
  return f + payload;
}

// What a hostile gateway saw of the agent.
struct Seen {
  std::string raw;  // every byte after the upgrade
  bool done = false;
};

// ---- the fixture --------------------------------------------------------------------

class SessionLoop : public ::testing::Test {
 protected:
  SessionLoop() {
    env_.clearProxies();
    auto target = localTarget(app_.origin());
    EXPECT_TRUE(target.has_value());
    agent_->target = *target;
    auto transport = httpx::LocalTransport::create(io_.get_executor(), false, agent_->target.dialAddress,
                                                   agent_->target.serverName);
    EXPECT_TRUE(transport.has_value());
    agent_->transport = std::move(*transport);
    settings_.dial.trustFile = gateway_.trustFile();
    settings_.dial.closeWriteTimeout = 500ms;
    settings_.dial.closeWaitTimeout = 500ms;
    settings_.mux.keepAliveInterval = 250ms;
    settings_.mux.connectionWriteTimeout = 2s;
    settings_.mux.streamCloseTimeout = 1s;
    settings_.streamLimit = 5s;
    settings_.announce = [this](std::string_view) { ++announced_; };
  }

  struct Ended {
    std::optional<Error> error;
    Clock::time_point at;
  };

  // Runs one session against `acc` until it has ended and `gatewayDone`
  // holds, at most `limit`.
  Ended runSession(tcp::acceptor& acc, std::shared_ptr<bool> gatewayDone, std::chrono::seconds limit = 30s) {
    auto ended = std::make_shared<Ended>();
    const std::string origin = "https://127.0.0.1:" + std::to_string(testkit::WsGateway::portOf(acc));
    asio::co_spawn(
        io_,
        [this, ended, origin]() -> asio::awaitable<void> {
          Error e = co_await tunnelSession(agent_, "web", origin, Secret("sekrit"), settings_);
          ended->at = Clock::now();
          ended->error = std::move(e);
        },
        asio::detached);
    const auto deadline = Clock::now() + limit;
    while (!(ended->error && *gatewayDone) && Clock::now() < deadline) io_.run_one_for(50ms);
    EXPECT_TRUE(ended->error.has_value()) << "the session did not end in time";
    EXPECT_TRUE(*gatewayDone) << "the gateway did not finish in time";
    EXPECT_EQ(announced_, 1);
    return *ended;
  }

  // An honest gateway: the multiplexer's server role over the upgraded
  // WebSocket runs `scenario`, then closes.
  Ended runHonest(Scenario scenario) {
    auto& acc = gateway_.listen();
    auto done = std::make_shared<bool>(false);
    gateway_.serve(acc, nullptr, [scenario, done](ServerWs& ws, Request req) -> asio::awaitable<void> {
      auto [aec] = co_await ws.async_accept(req, kTuple);
      EXPECT_FALSE(aec) << aec.message();
      if (!aec) {
        ws.binary(true);
        ws.read_message_max(1 << 21);
        mux::Config cfg = mux::protocolDefaults();
        cfg.enableKeepAlive = false;
        cfg.logSink = [](std::string_view) {};
        auto s = mux::Session::start(std::make_unique<GatewayStream>(ws), mux::Role::server, cfg);
        EXPECT_TRUE(s.has_value());
        if (s) {
          co_await scenario(**s);
          (*s)->close();
          co_await (*s)->finished();
        }
      }
      *done = true;
    });
    return runSession(acc, done);
  }

  // A hostile gateway, served raw under TLS: the 101 answer, then `frames`
  // (with the answer, in the same write, when withAnswer), then either the
  // end of the TCP connection (cut) or every byte the agent sends read
  // until its end.
  Ended runHostile(const std::string& frames, std::shared_ptr<Seen> seen, bool cut = false,
                   bool withAnswer = false) {
    auto& acc = gateway_.listen();
    auto done = std::make_shared<bool>(false);
    gateway_.serveRaw(
        acc, nullptr,
        [frames, seen, cut, withAnswer, done](std::shared_ptr<testkit::gw::RawConn> conn,
                                              Request req) -> asio::awaitable<void> {
          std::string answer = testkit::switchAnswer(req);
          if (withAnswer) answer += frames;
          auto ec = co_await conn->writeAll(asio::buffer(answer));
          if (!ec && !withAnswer && !frames.empty()) ec = co_await conn->writeAll(asio::buffer(frames));
          EXPECT_FALSE(ec) << ec.message();
          if (cut) {
            boost::system::error_code ignored;
            conn->socket().close(ignored);
          } else {
            std::array<char, 16384> buf;
            for (int i = 0; i < 10000; ++i) {
              auto [rec, n] = co_await conn->readSome(asio::buffer(buf));
              seen->raw.append(buf.data(), n);
              if (rec) break;
            }
          }
          seen->done = true;
          *done = true;
        },
        true);
    return runSession(acc, done);
  }

  testkit::EnvGuard env_;
  testkit::TempDir dir_;
  asio::io_context io_;
  testkit::WsGateway gateway_{io_, dir_.path()};
  // What the local application answers; set by each test.
  testkit::LocalApp::Handler reply_ = [](const std::string&) { return testkit::AppReply{testkit::okAnswer("ok")}; };
  testkit::LocalApp app_{io_, [this](const std::string& raw) { return reply_(raw); }};
  std::shared_ptr<Agent> agent_ = std::make_shared<Agent>();
  SessionSettings settings_;
  int announced_ = 0;
};

// The path of a raw request's target ("GET /x HTTP/1.1..." gives "/x").
std::string pathOf(const std::string& raw) {
  const auto a = raw.find(' ');
  const auto b = raw.find(' ', a + 1);
  return a == std::string::npos || b == std::string::npos ? std::string() : raw.substr(a + 1, b - a - 1);
}

// ---- honest gateway ---------------------------------------------------------------

TEST_F(SessionLoop, AnswersArriveByteExactWithFin) {
  struct Case {
    const char* name;
    std::string request;
    testkit::AppReply reply;
    std::string want;  // every byte the gateway reads before the FIN
    bool fin = false;  // the gateway half-closes right after the request
  } cases[] = {
      {"plain answer", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", {testkit::okAnswer("hello")},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"chunked answer relayed with a length, hop headers dropped",
       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nKeep-Alive: 5\r\nX-App: 1\r\n\r\n"
        "3\r\nxyz\r\n0\r\n\r\n"},
       "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 3\r\nX-App: 1\r\n\r\nxyz"},
      {"HEAD: no body", "HEAD /c HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-A: 1\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"},
      {"the application hangs up: the failure answer", "GET /d HTTP/1.1\r\nHost: x\r\n\r\n",
       {"", 0ms, true}, kFailure},
      {"CONNECT: the failure answer, nothing forwarded",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", {"unused"}, kFailure},
      {"not HTTP: no answer", "hello\r\n\r\n", {"unused"}, ""},
      {"request and FIN together", "GET /e HTTP/1.1\r\nHost: x\r\n\r\n", {testkit::okAnswer("e")},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\ne", true},
      {"head cut by the FIN: no answer", "GET /f HTTP/1.1\r\nHost: x\r\n", {"unused"}, "", true},
      {"body cut by the FIN: the failure answer", "POST /g HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       {"unused"}, kFailure, true},
  };
  // Longer than the gateway's wait for each answer: a stream ended by its
  // limit instead of by the rules above fails the test.
  settings_.streamLimit = 20s;
  std::vector<Answer> got;
  reply_ = [&](const std::string& raw) {
    for (const auto& c : cases) {
      if (pathOf(c.request) == pathOf(raw)) return c.reply;
    }
    return testkit::AppReply{testkit::okAnswer("unexpected")};
  };
  runHonest([&](mux::Session& s) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto st = co_await openWith(s, c.request);
      if (st && c.fin) st->close();
      // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
      Answer a;
      if (st) a = co_await readAnswer(*st);
      got.push_back(std::move(a));
      if (st) st->close();
    }
  });
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, cases[i].want) << cases[i].name;
    EXPECT_TRUE(got[i].fin) << cases[i].name;
  }
  // The hung-up request may be tried twice (once more on a fresh
  // connection); CONNECT, the non-HTTP bytes and the cut requests never
  // reach the application.
  const auto forwarded = app_.requests();
  ASSERT_GE(forwarded.size(), 5u);
  const std::set<std::string> answerable = {"/a", "/b", "/c", "/d", "/e"};
  for (const auto& r : forwarded) EXPECT_TRUE(answerable.contains(pathOf(r))) << r;
  EXPECT_EQ(forwarded[0], "GET /a HTTP/1.1\r\nHost: " + agent_->target.host + "\r\nUser-Agent: quorvane\r\n\r\n");
  EXPECT_EQ(forwarded[1], "POST /b HTTP/1.1\r\nHost: " + agent_->target.host +
                              "\r\nUser-Agent: quorvane\r\nContent-Length: 3\r\n\r\nabc");
}

TEST_F(SessionLoop, ServesFourStreamsAtOnce) {
  // Four requests, each written in two halves interleaved with the others',
  // all answered (the application waits a little) with their own bodies.
  reply_ = [](const std::string& raw) {
    return testkit::AppReply{testkit::okAnswer("body of " + pathOf(raw)), 100ms};
  };
  std::vector<Answer> got(4);
  runHonest([&](mux::Session& s) -> asio::awaitable<void> {
    std::vector<std::shared_ptr<mux::Stream>> streams;
    std::vector<std::string> requests;
    for (int i = 0; i < 4; ++i) {
      requests.push_back("POST /s" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
      auto st = co_await openWith(s, requests[i].substr(0, 20));
      if (!st) co_return;
      streams.push_back(st);
    }
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE((co_await streams[i]->write(bytes(requests[i].substr(20)))).has_value());
    }
    for (int i = 3; i >= 0; --i) got[i] = co_await readAnswer(*streams[i]);
  });
  for (int i = 0; i < 4; ++i) {
    const std::string body = "body of /s" + std::to_string(i);
    EXPECT_EQ(got[i].bytes, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body)
        << i;
    EXPECT_TRUE(got[i].fin) << i;
  }
  EXPECT_EQ(app_.requests().size(), 4u);
}

TEST_F(SessionLoop, AFifthStreamIsClosedWithoutAnAnswerAndALaterOneIsServed) {
  reply_ = [](const std::string& raw) {
    const bool slow = pathOf(raw).starts_with("/slow");
    return testkit::AppReply{testkit::okAnswer(pathOf(raw)), slow ? 700ms : 0ms};
  };
  std::vector<Answer> slow(4);
  Answer fifth, later;
  runHonest([&](mux::Session& s) -> asio::awaitable<void> {
    std::vector<std::shared_ptr<mux::Stream>> streams;
    for (int i = 0; i < 4; ++i) {
      auto st = co_await openWith(s, "GET /slow" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      if (!st) co_return;
      streams.push_back(st);
    }
    EXPECT_TRUE(co_await waitUntil([&] { return app_.requests().size() == 4; }));
    auto five = co_await openWith(s, "GET /fifth HTTP/1.1\r\nHost: x\r\n\r\n");
    if (five) fifth = co_await readAnswer(*five);
    for (int i = 0; i < 4; ++i) slow[i] = co_await readAnswer(*streams[i]);
    auto six = co_await openWith(s, "GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    if (six) later = co_await readAnswer(*six);
  });
  EXPECT_EQ(fifth.bytes, "");
  EXPECT_TRUE(fifth.fin) << "closed normally, not reset";
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(slow[i].bytes.ends_with("\r\n\r\n/slow" + std::to_string(i))) << slow[i].bytes;
  }
  EXPECT_EQ(later.bytes, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n\r\n/later");
  for (const auto& r : app_.requests()) EXPECT_NE(pathOf(r), "/fifth");
}

TEST_F(SessionLoop, AnEightMebibyteAnswerArrivesWhole) {
  const std::string body = pattern(8 << 20, 7);
  reply_ = [&](const std::string&) { return testkit::AppReply{testkit::okAnswer(body)}; };
  Answer got;
  runHonest([&](mux::Session& s) -> asio::awaitable<void> {
    auto st = co_await openWith(s, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    if (st) got = co_await readAnswer(*st);
  });
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8388608\r\n\r\n";
  ASSERT_EQ(got.bytes.size(), head.size() + body.size());
  EXPECT_TRUE(got.bytes.starts_with(head));
  EXPECT_TRUE(std::string_view(got.bytes).substr(head.size()) == body) << "the body differs";
  EXPECT_TRUE(got.fin);
}

TEST_F(SessionLoop, AStreamResetMidAnswerFreesItsSlot) {
  const std::string big = pattern(4 << 20, 3);
  reply_ = [&](const std::string& raw) {
    return testkit::AppReply{testkit::okAnswer(pathOf(raw) == "/small" ? std::string("small") : big)};
  };
  std::vector<std::size_t> before(4);
  Answer after;
  runHonest([&](mux::Session& s) -> asio::awaitable<void> {
    std::vector<std::shared_ptr<mux::Stream>> streams;
    for (int i = 0; i < 4; ++i) {
      auto st = co_await openWith(s, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
      if (!st) co_return;
      streams.push_back(st);
    }
    // Each answer has begun (its window holds far less than the answer).
    std::vector<std::byte> buf(1024);
    for (int i = 0; i < 4; ++i) {
      streams[i]->setReadDeadline(Clock::now() + 10s);
      auto n = co_await streams[i]->readSome(buf);
      before[i] = n.value_or(0);
      streams[i]->reset();
    }
    auto st = co_await openWith(s, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    if (st) after = co_await readAnswer(*st);
  });
  for (int i = 0; i < 4; ++i) EXPECT_GT(before[i], 0u) << i;
  EXPECT_EQ(after.bytes, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nsmall");
}

TEST_F(SessionLoop, AStreamEndsAtTheStreamLimit) {
  struct Case {
    const char* name;
    std::string partial;
    std::string want;
  } cases[] = {
      {"head incomplete: no answer", "GET /h HTTP/1.1\r\nHost: x\r\n", ""},
      {"body stalls: the failure answer", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", kFailure},
      {"the application answers too late: the failure answer", "GET /late HTTP/1.1\r\nHost: x\r\n\r\n", kFailure},
  };
  settings_.streamLimit = 600ms;
  reply_ = [](const std::string& raw) {
    return testkit::AppReply{testkit::okAnswer("ok"), pathOf(raw) == "/late" ? 3000ms : 0ms};
  };
  std::vector<Answer> got;
  std::vector<Clock::duration> took;
  Answer later;
  runHonest([&](mux::Session& s) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      const auto start = Clock::now();
      auto st = co_await openWith(s, c.partial);
      // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
      Answer a;
      if (st) a = co_await readAnswer(*st);
      got.push_back(std::move(a));
      took.push_back(Clock::now() - start);
      if (st) st->close();
    }
    // The session goes on: the next stream is served.
    auto st = co_await openWith(s, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    if (st) later = co_await readAnswer(*st);
  });
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, cases[i].want) << cases[i].name;
    EXPECT_TRUE(got[i].fin) << cases[i].name;
    EXPECT_LT(took[i], 5s) << cases[i].name;
  }
  EXPECT_EQ(later.bytes, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  std::vector<std::string> forwarded;
  for (const auto& r : app_.requests()) forwarded.push_back(pathOf(r));
  EXPECT_EQ(forwarded, (std::vector<std::string>{"/late", "/next"}));
}

TEST_F(SessionLoop, TheAgentContextsEndEndsTheSessionAtOnce) {
  reply_ = [](const std::string&) { return testkit::AppReply{testkit::okAnswer("late"), 20000ms}; };
  Clock::time_point cancelledAt;
  Answer got;
  auto ended = runHonest([&](mux::Session& s) -> asio::awaitable<void> {
    auto st = co_await openWith(s, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(co_await waitUntil([&] { return app_.requests().size() == 1; }));
    cancelledAt = Clock::now();
    agent_->context.cancel();
    if (st) got = co_await readAnswer(*st);
  });
  ASSERT_TRUE(ended.error.has_value());
  EXPECT_EQ(ended.error->kind, ErrorKind::canceled) << ended.error->message;
  EXPECT_LT(ended.at - cancelledAt, 2s);
  EXPECT_EQ(got.bytes, "");
  EXPECT_FALSE(got.fin) << "the stream ends with the connection, not with a FIN";
}

// ---- hostile gateway ----------------------------------------------------------------

TEST_F(SessionLoop, HostileGatewayFrames) {
  // No keep-alive ping among what the agent sends back.
  settings_.mux.keepAliveInterval = 30s;
  std::string overLimit("\x82\x7f", 2);
  for (int shift = 56; shift >= 0; shift -= 8) {
    overLimit.push_back(static_cast<char>((wsconn::kReadLimit + 1) >> shift));
  }
  // Judged from the data frame's header: the payload need not follow (and
  // the agent's end of the connection would reset a gateway still writing).
  const std::string overWindow = binaryFrame(muxHeader(0, 1, 1, 2, 0)) +
                                 binaryFrame(muxHeader(0, 0, 0, 2, 262145) + "w");
  const std::string duplicateSyn = binaryFrame(muxHeader(0, 1, 1, 2, 0)) + binaryFrame(muxHeader(0, 1, 1, 2, 0));
  struct Case {
    const char* name;
    std::string frames;
    std::vector<std::string> pongs;      // pongs expected, in order
    std::optional<unsigned> closeCode;   // the agent's close frame, if any
    // The last multiplexer frame the agent sent: a go-away with this code;
    // without one, the agent sent no multiplexer frame at all.
    std::optional<std::uint32_t> goAway;
    ErrorKind kind = ErrorKind::other;   // of the session's error
    bool cut = false;                    // the gateway cuts TCP after the frames
    std::string message = "";            // the session's error, when given
    bool withAnswer = false;             // the frames come with the 101 answer
  } cases[] = {
      {"ping answered with the same payload, then close 1000 echoed",
       std::string("\x89\x03" "abc" "\x88\x02\x03\xe8", 9), {"abc"}, 1000, {}, ErrorKind::endOfData},
      {"close 1000 echoed", std::string("\x88\x02\x03\xe8", 4), {}, 1000, {}, ErrorKind::endOfData},
      {"ping and close 1000 with the upgrade answer",
       std::string("\x89\x02" "up" "\x88\x02\x03\xe8", 8), {"up"}, 1000, {}, ErrorKind::endOfData,
       false, "", true},
      {"close 4000 echoed", std::string("\x88\x02\x0f\xa0", 4), {}, 4000, {}},
      {"text message: 1003", std::string("\x81\x02hi", 4), {}, 1003, {}},
      {"masked frame: 1002", std::string("\x82\x81\x01\x02\x03\x04\x60", 7), {}, 1002, {}},
      {"reserved bit: 1002", std::string("\xC2\x01" "a", 3), {}, 1002, {}},
      {"message over the read limit: 1009", overLimit, {}, 1009, {}},
      {"TCP connection cut", "", {}, {}, {}, ErrorKind::endOfData, true},
      // A frame of another version is not answered: the session just ends.
      {"multiplexer version 1: nothing sent", binaryFrame(muxHeader(1, 2, 1, 0, 7)), {}, {}, {},
       ErrorKind::other, false, "invalid protocol version"},
      {"a second SYN for an open stream: go-away 1", duplicateSyn, {}, {}, 1, ErrorKind::other, false,
       "duplicate stream initiated"},
      {"data over a stream's window: go-away 1", overWindow, {}, {}, 1, ErrorKind::other, false,
       "recv window exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    announced_ = 0;
    auto seen = std::make_shared<Seen>();
    const auto start = Clock::now();
    auto ended = runHostile(c.frames, seen, c.cut, c.withAnswer);
    ASSERT_TRUE(ended.error.has_value());
    EXPECT_EQ(ended.error->kind, c.kind) << ended.error->message;
    if (!c.message.empty()) {
      EXPECT_EQ(ended.error->message, c.message);
    }
    EXPECT_LT(ended.at - start, 2s) << "the session ends at once";
    if (c.cut) continue;
    auto frames = agentFrames(seen->raw);
    ASSERT_TRUE(frames.has_value()) << "the agent's bytes are whole frames";
    std::vector<std::string> pongs;
    std::optional<AgentFrame> close;
    std::optional<std::string> lastMux;
    for (const auto& f : *frames) {
      EXPECT_FALSE(close.has_value()) << "nothing after the close frame";
      if (f.op == 0xA) pongs.push_back(f.payload);
      if (f.op == 0x8) close = f;
      if (f.op == 0x2) lastMux = f.payload;
      EXPECT_TRUE(f.op == 0xA || f.op == 0x8 || f.op == 0x2) << f.op;
    }
    EXPECT_TRUE(muxFrames(*frames).has_value()) << "each multiplexer write is a message of its own";
    EXPECT_EQ(pongs, c.pongs);
    if (c.closeCode) {
      ASSERT_TRUE(close.has_value());
      ASSERT_GE(close->payload.size(), 2u);
      EXPECT_EQ(bigEndian(close->payload.substr(0, 2)), *c.closeCode);
    } else {
      EXPECT_FALSE(close.has_value());
    }
    if (c.goAway) {
      ASSERT_TRUE(lastMux.has_value());
      EXPECT_EQ(*lastMux, muxHeader(0, 3, 0, 0, *c.goAway));
    } else {
      EXPECT_FALSE(lastMux.has_value());
    }
    if (c.goAway || !c.message.empty()) {
      EXPECT_FALSE(close.has_value()) << "the connection ends without a close frame";
    }
  }
}

TEST_F(SessionLoop, AGatewayThatStopsReadingGetsTheWholeAnswersLater) {
  // The gateway asks for two 8 MiB answers, grants credit for all of them,
  // and reads nothing for a second: the kernel's buffers fill and the agent
  // waits for room (and stops reading). Then the gateway reads everything;
  // each answer must arrive whole and in order, ended by a FIN, before the
  // gateway's close 1000 ends the session. The streams' limit is far away:
  // only the wait for room brings the rest of the answers.
  settings_.mux.keepAliveInterval = 30s;
  settings_.streamLimit = 20s;
  const std::map<std::uint32_t, std::string> bodies = {{2, pattern(8 << 20, 11)}, {4, pattern(8 << 20, 12)}};
  reply_ = [&](const std::string& raw) {
    return testkit::AppReply{testkit::okAnswer(bodies.at(pathOf(raw) == "/big2" ? 2 : 4))};
  };
  std::string frames;
  for (std::uint32_t id : {2u, 4u}) {
    const std::string request = "GET /big" + std::to_string(id) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    frames += binaryFrame(muxHeader(0, 1, 1, id, 16u << 20)) +
              binaryFrame(muxHeader(0, 0, 0, id, static_cast<std::uint32_t>(request.size())) + request);
  }
  // Data and FINs per stream, from the agent's frames.
  struct Streams {
    bool wellFormed = false;
    std::map<std::uint32_t, std::string> data;
    std::map<std::uint32_t, int> fins;
    bool dataAfterFin = false;
  };
  auto demux = [](const std::vector<AgentFrame>& fs) {
    Streams out;
    auto frames = muxFrames(fs);
    out.wellFormed = frames.has_value();
    if (!frames) return out;
    for (const auto& m : *frames) {
      if (m.type == 0 && m.length > 0) {
        out.dataAfterFin |= out.fins[m.id] > 0;
        out.data[m.id] += m.payload;
      }
      if (m.flags & 4) ++out.fins[m.id];
    }
    return out;
  };
  auto& acc = gateway_.listen();
  auto done = std::make_shared<bool>(false);
  auto raw = std::make_shared<std::string>();
  gateway_.serveRaw(
      acc, nullptr,
      [&frames, &demux, raw, done](std::shared_ptr<testkit::gw::RawConn> conn, Request req) -> asio::awaitable<void> {
        co_await conn->writeAll(asio::buffer(testkit::switchAnswer(req) + frames));
        co_await sleepFor(1000ms);
        bool closing = false;
        std::vector<char> buf(1 << 16);
        for (int i = 0; i < 100000; ++i) {
          auto [ec, n] = co_await conn->readSome(asio::buffer(buf));
          raw->append(buf.data(), n);
          if (ec) break;
          if (closing || raw->size() < (16u << 20)) continue;
          auto parsed = agentFrames(*raw);
          if (parsed && demux(*parsed).fins.size() == 2) {
            closing = true;
            co_await conn->writeAll(asio::buffer(std::string("\x88\x02\x03\xe8", 4)));
          }
        }
        *done = true;
      },
      true);
  const auto start = Clock::now();
  auto ended = runSession(acc, done);
  ASSERT_TRUE(ended.error.has_value());
  EXPECT_EQ(ended.error->kind, ErrorKind::endOfData) << ended.error->message;
  EXPECT_LT(ended.at - start, 10s);
  auto parsed = agentFrames(*raw);
  ASSERT_TRUE(parsed.has_value()) << "the agent's bytes are whole frames";
  const Streams got = demux(*parsed);
  EXPECT_TRUE(got.wellFormed) << "each multiplexer write is a message of its own";
  EXPECT_FALSE(got.dataAfterFin);
  for (const auto& [id, body] : bodies) {
    const std::string want = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8388608\r\n\r\n" + body;
    EXPECT_EQ(got.fins.count(id) ? got.fins.at(id) : 0, 1) << id;
    ASSERT_TRUE(got.data.count(id)) << id;
    EXPECT_EQ(got.data.at(id).size(), want.size()) << id;
    EXPECT_TRUE(got.data.at(id) == want) << "the answer on stream " << id << " differs";
  }
}

// The gateway asks for an 8 MiB answer and reads nothing until the agent's
// queue and the kernel's buffers are full; then it sends close 1000 and
// reads everything. The echo goes after what was queued before it, so the
// agent's bytes must be whole frames ending with the echo, not cut by the
// end of its side of the connection.
TEST_F(SessionLoop, AGatewayCloseWhileTheAgentWaitsForRoomIsEchoedAfterWhatWasQueued) {
  settings_.mux.keepAliveInterval = 30s;
  settings_.streamLimit = 20s;
  settings_.dial.closeWaitTimeout = 5000ms;
  const std::string body = pattern(8 << 20, 13);
  reply_ = [&](const std::string&) { return testkit::AppReply{testkit::okAnswer(body)}; };
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string frames = binaryFrame(muxHeader(0, 1, 1, 2, 16u << 20)) +
                             binaryFrame(muxHeader(0, 0, 0, 2, static_cast<std::uint32_t>(request.size())) + request);
  auto& acc = gateway_.listen();
  auto done = std::make_shared<bool>(false);
  auto raw = std::make_shared<std::string>();
  gateway_.serveRaw(
      acc, nullptr,
      [&frames, raw, done](std::shared_ptr<testkit::gw::RawConn> conn, Request req) -> asio::awaitable<void> {
        co_await conn->writeAll(asio::buffer(testkit::switchAnswer(req) + frames));
        co_await sleepFor(1000ms);
        co_await conn->writeAll(asio::buffer(std::string("\x88\x02\x03\xe8", 4)));
        std::vector<char> buf(1 << 16);
        for (int i = 0; i < 100000; ++i) {
          auto [ec, n] = co_await conn->readSome(asio::buffer(buf));
          raw->append(buf.data(), n);
          if (ec) break;
        }
        *done = true;
      },
      true);
  auto ended = runSession(acc, done);
  ASSERT_TRUE(ended.error.has_value());
  EXPECT_EQ(ended.error->kind, ErrorKind::endOfData) << ended.error->message;
  auto parsed = agentFrames(*raw);
  ASSERT_TRUE(parsed.has_value()) << "the agent's bytes are whole frames (" << raw->size() << " bytes)";
  ASSERT_FALSE(parsed->empty());
  EXPECT_EQ(parsed->back().op, 0x8u);
  EXPECT_EQ(parsed->back().payload, std::string("\x03\xe8", 2));
}

TEST_F(SessionLoop, AMissedKeepAliveEndsTheSession) {
  // The gateway reads and never answers: the agent's pings go out, and the
  // session ends once one is not answered within the write timeout.
  settings_.mux.keepAliveInterval = 200ms;
  settings_.mux.connectionWriteTimeout = 400ms;
  auto seen = std::make_shared<Seen>();
  const auto start = Clock::now();
  auto ended = runHostile("", seen);
  ASSERT_TRUE(ended.error.has_value());
  EXPECT_LT(ended.at - start, 5s);
  EXPECT_EQ(ended.error->message, "keepalive timeout");
  auto frames = agentFrames(seen->raw);
  ASSERT_TRUE(frames.has_value());
  ASSERT_FALSE(frames->empty());
  const auto& first = frames->front();
  EXPECT_EQ(first.op, 0x2u);
  ASSERT_EQ(first.payload.size(), 12u);
  EXPECT_EQ(first.payload.substr(0, 4), muxHeader(0, 2, 1, 0, 0).substr(0, 4)) << "a ping with SYN";
}

}  // namespace
}  // namespace quorvane::tunnel
