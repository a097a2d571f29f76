/*
 * Runs the transport against small applications listening on the loopback address in the same
 * process and checks what comes back as well as what the application saw. Each test builds an
 * io_context, an application, and a transport dialling it, then drives requests from a coroutine
 * under runIo. Two numbers carry much of the proof: the connections the application accepted and
 * the idle connections the transport holds. Together they show whether a connection was reused,
 * replaced or dropped. The later tests use start() directly to pin down when the callback runs and
 * who owns the request.
 */
#include "internal/httpx/local_transport.hpp"

#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tests/testkit/env_guard.hpp"
#include "tests/testkit/local_app.hpp"
#include "tests/testkit/process.hpp"
#include "tests/testkit/run_io.hpp"
#include "tests/testkit/test_certificates.hpp"

namespace quorvane::httpx {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in HeaderSet's own
// namespace. Inside the unnamed namespace below, the lookup would miss it and a failed header
// comparison would not print through it.
void PrintTo(const HeaderSet& h, std::ostream* os) {
  for (const auto& [name, values] : h.entries()) {
    // A name with several values is printed once per value, so the order of repeated headers shows
    // in the failure text.
    for (const auto& v : values) *os << name << ": " << v << "; ";
  }
}

namespace {

using App = testkit::LocalApp;
using Reply = testkit::AppReply;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The host is a fixed text whatever port the application got: the connection goes to the address
// given to create(), not to this one.
Request get(std::string target) {
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.host = "127.0.0.1:1";
  return r;
}

// Far beyond the delays the applications here use (400 ms at most), so where an exchange is
// expected to fail, the cause under test comes well before this deadline.
Clock::time_point soon() { return Clock::now() + 20s; }

// A body long enough to need many reads, with no byte equal to its
// neighbour 64 KiB away, so a misplaced read shows.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  // 65536 leaves 16 modulo 26 and i / 65536 adds one more, so a step of 64 KiB moves the letter on
  // by 17: byte 0 is 'a', byte 65536 is 'r'.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + i / 65536) % 26);
  return s;
}

// Each row is the raw text of an answer and the parsed form it must give. The body's end is found
// in three ways across the rows: by length, by the last chunk, and by the end of the connection.
TEST(LocalTransport, AnswerFramingAndInformationalAnswers) {
  // 3 MiB, which stays under the 4 MiB body limit passed to roundTrip() below.
  const std::string large = patterned(3 << 20);
  struct Case {
    const char* name;
    std::string reply;
    // True for the rows with neither a length nor chunks: there the close is what ends the body,
    // and without it the exchange would have no end to find.
    bool closeAfter;
    // The version is major times ten plus minor: HTTP/1.1 is 11, HTTP/1.0 is 10.
    unsigned version, status;
    std::string reason, body;
    // Headers of the final answer alone: X-Trail from the chunked trailer and Link from the
    // skipped 103 are left out on purpose, so the comparison fails if either leaks in.
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nx-a: 1\r\n\r\nabc", false, 11, 200,
       "OK", "abc", {{"Content-Length", "3"}, {"X-A", "1"}}},
      {"chunked with trailer",
       "HTTP/1.1 201 Made\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n"
       "X-Trail: t\r\n\r\n",
       false, 11, 201, "Made", "abc", {{"Transfer-Encoding", "chunked"}}},
      {"end of connection", "HTTP/1.0 200 Fine\r\nX-B: 2\r\n\r\nuntil close", true, 10, 200,
       "Fine", "until close", {{"X-B", "2"}}},
      {"1xx skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
       "HTTP/1.1 404 Missing Page\r\nContent-Length: 0\r\n\r\n",
       false, 11, 404, "Missing Page", "", {{"Content-Length", "0"}}},
      {"no reason text after the code", "HTTP/1.1 299 \r\nContent-Length: 1\r\n\r\nx", false,
       11, 299, "", "x", {{"Content-Length", "1"}}},
      {"status line ending after the code", "HTTP/1.1 100\r\n\r\nHTTP/1.0 404\r\nX-C: 3\r\n\r\nz",
       true, 10, 404, "", "z", {{"X-C", "3"}}},
      // Lengths past the string's inline room: the body buffer must come
      // out exactly as long as the answer says, with no byte unwritten.
      {"length 16", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n0123456789abcdef", false, 11, 200,
       "OK", "0123456789abcdef", {{"Content-Length", "16"}}},
      {"length 29", "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n0123456789abcdefghijklmnopqrs", false,
       11, 200, "OK", "0123456789abcdefghijklmnopqrs", {{"Content-Length", "29"}}},
      {"length, a body over many reads",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
       false, 11, 200, "OK", large, {{"Content-Length", std::to_string(large.size())}}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    App app(io, [&](const std::string&) { return Reply{c.reply, 0ms, c.closeAfter}; });
    // The second argument chooses TLS; false means plain HTTP.
    auto t = LocalTransport::create(io.get_executor(), false, app.dial(), "127.0.0.1");
    ASSERT_TRUE(t) << t.error().message;
    bool ok = testkit::runIo(io, [&]() -> asio::awaitable<void> {
      auto r = co_await (*t)->roundTrip(get("/x"), soon(), 4 << 20);
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message);
      // The ASSERT macros use a plain return, which a coroutine does not allow. Hence an EXPECT
      // followed by an explicit co_return before the result is dereferenced.
      if (!r) co_return;
      EXPECT_EQ(r->version, c.version) << c.name;
      EXPECT_EQ(r->status, c.status) << c.name;
      EXPECT_EQ(r->reason, c.reason) << c.name;
      EXPECT_EQ(r->body, c.body) << c.name;
      // Built through add() so that names get the same canonical form as parsed ones:
      // "content-length" on the wire matches "Content-Length" in the row.
      HeaderSet want;
      for (auto& [n, v] : c.headers) want.add(n, v);
      EXPECT_EQ(r->headers, want) << c.name;
    });
    EXPECT_TRUE(ok) << c.name;
  }
}

// Each row must end in an error and leave nothing in the pool, since a connection that stopped
// partway through an answer has no known position for the next one.
TEST(LocalTransport, FailuresAreErrors) {
  struct Case {
    const char* name;
    Reply reply;
    // The two "over the limit" rows send five bytes against a limit of 4, once with the length
    // announced and once with the size known only as bytes arrive.
    std::size_t bodyLimit;
  } cases[] = {
      {"head over 32768 bytes",
       {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(33000, 'a') + "\r\nContent-Length: 0\r\n\r\n"},
       1 << 20},
      {"head too late", {testkit::okAnswer("late"), 400ms}, 1 << 20},
      {"body over the limit", {testkit::okAnswer("12345")}, 4},
      {"body over the limit, end of connection", {"HTTP/1.1 200 OK\r\n\r\n12345", 0ms, true}, 4},
      {"closed without answer", {"", 0ms, true}, 1 << 20},
      {"truncated body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0ms, true}, 1 << 20},
      {"broken chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0ms, true},
       1 << 20},
      {"malformed status line", {"HTTP/1.1 OK\r\n\r\n", 0ms, true}, 1 << 20},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    App app(io, [&](const std::string&) { return c.reply; });
    LocalTransportSettings st;
    // Shorter than the 400 ms the "head too late" row waits, while the overall deadline is 20 s
    // away. So it is this setting that has to end that exchange.
    st.headTimeout = 150ms;
    auto t = LocalTransport::create(io.get_executor(), false, app.dial(), "127.0.0.1", st);
    ASSERT_TRUE(t);
    bool ok = testkit::runIo(io, [&]() -> asio::awaitable<void> {
      auto r = co_await (*t)->roundTrip(get("/"), soon(), c.bodyLimit);
      EXPECT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ((*t)->idleCount(), 0u) << c.name;
    });
    EXPECT_TRUE(ok) << c.name;
  }
  // A limit of exactly the body's size is enough; a head just under the
  // head limit is accepted.
  asio::io_context io;
  // The head comes to 32047 bytes: 17 for the status line, 32009 for X-Big, 19 for the length and
  // 2 for the blank line. That is under 32768, while the failing row above has 33047.
  std::string bigHead = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(32000, 'a') + "\r\nContent-Length: 5\r\n\r\n12345";
  App app(io, [&](const std::string&) { return Reply{bigHead}; });
  auto t = LocalTransport::create(io.get_executor(), false, app.dial(), "127.0.0.1");
  ASSERT_TRUE(t);
  EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await (*t)->roundTrip(get("/"), soon(), 5);
    EXPECT_TRUE(r.has_value());
  }));
}

// Gets a port that nothing listens on by binding one and letting it go again.
TEST(LocalTransport, NothingListeningFailsAtOnce) {
  asio::io_context io;
  unsigned short port;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, so
    // the number stays known but connecting to it is refused.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto t = LocalTransport::create(io.get_executor(), false, "127.0.0.1:" + std::to_string(port),
                                  "127.0.0.1");
  ASSERT_TRUE(t);
  EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
    // The deadline is 20 s away, so the error has to come from the refused connection and not from
    // running out of time.
    auto r = co_await (*t)->roundTrip(get("/"), soon(), 10);
    EXPECT_FALSE(r.has_value());
  }, std::chrono::seconds(3)));
}

TEST(LocalTransport, ReusesConnectionsAndKeepsAtMostFourIdle) {
  asio::io_context io;
  // The 30 ms delay keeps the six parallel requests below in flight together. With instant
  // answers, one could finish and lend its connection to the next, and fewer than six would be
  // opened.
  App app(io, [](const std::string&) { return Reply{testkit::okAnswer("ok"), 30ms}; });
  auto t = LocalTransport::create(io.get_executor(), false, app.dial(), "127.0.0.1");
  ASSERT_TRUE(t);
  EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto r = co_await (*t)->roundTrip(get("/seq"), soon(), 10);
      EXPECT_TRUE(r && r->body == "ok");
    }
    // Requests made one after another share a connection, as each finds the previous one's back in
    // the pool.
    EXPECT_EQ(app.connections(), 1);
    // Six at once need six connections; four of them stay idle afterwards.
    int done = 0;
    for (int i = 0; i < 6; ++i) {
      // The six run detached and refer to `done` and the transport through this frame, so the loop
      // below has to wait for them before the frame goes on to its end.
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto r = co_await (*t)->roundTrip(get("/par"), soon(), 10);
        EXPECT_TRUE(r && r->body == "ok");
        ++done;
      }, asio::detached);
    }
    asio::steady_timer wait(io);
    // Gives up after 200 waits of 10 ms, about 2 s, so a lost request shows as a failed count and
    // not as a hang.
    for (int i = 0; i < 200 && done < 6; ++i) {
      wait.expires_after(10ms);
      co_await wait.async_wait(testkit::kTuple);
    }
    EXPECT_EQ(done, 6);
    // The pooled connection from the sequential part serves one of the six, and five new ones
    // bring the total to 6.
    EXPECT_EQ(app.connections(), 6);
    // Six connections come back but four are kept; the other two are closed on return.
    EXPECT_EQ((*t)->idleCount(), 4u);
    (*t)->closeIdle();
    EXPECT_EQ((*t)->idleCount(), 0u);
  }));
}

// Here the close has already arrived when the next request starts, so the dead connection can be
// dropped before anything is written. That is why even a POST succeeds, unlike in the next test,
// where the request has already gone out.
TEST(LocalTransport, ConnectionClosedWhileIdleIsReplacedWithoutFailing) {
  for (const char* method : {"GET", "POST"}) {
    asio::io_context io;
    // The application answers as if the connection stays open, then closes it.
    App app(io, [](const std::string&) { return Reply{testkit::okAnswer("ok"), 0ms, true}; });
    auto t = LocalTransport::create(io.get_executor(), false, app.dial(), "127.0.0.1");
    ASSERT_TRUE(t);
    EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
      Request req = get("/");
      req.method = method;
      req.body = "b";
      auto first = co_await (*t)->roundTrip(req, soon(), 10);
      EXPECT_TRUE(first.has_value());
      asio::steady_timer wait(io, 50ms);  // let the close arrive
      co_await wait.async_wait(testkit::kTuple);
      // The same request is sent a second time, so the first roundTrip() must leave `req` intact.
      auto second = co_await (*t)->roundTrip(req, soon(), 10);
      EXPECT_TRUE(second.has_value()) << method;
      // One connection and one request per round trip: the second exchange went out once, on a
      // fresh connection.
      EXPECT_EQ(app.connections(), 2);
      EXPECT_EQ(app.requests().size(), 2u);
    }));
  }
}

// The application takes the second request on its pooled connection and
// closes that connection without a byte of answer, as one that timed the
// connection out just as it was reused does. A request that may safely go
// twice goes again on a new connection; any other fails.
TEST(LocalTransport, PooledConnectionEndingUnansweredRepeatsOnlySafeMethods) {
  struct Case {
    const char* method;
    // Whether the second round trip should succeed. PUT is idempotent in HTTP terms yet belongs to
    // the failing rows: repeating goes by safe methods, not by idempotent ones.
    bool answered;
  } cases[] = {{"GET", true}, {"OPTIONS", true}, {"POST", false}, {"PUT", false}};
  for (const auto& c : cases) {
    asio::io_context io;
    int seen = 0;
    App app(io, [&](const std::string&) {
      // Counts requests over all connections. The first is answered and pools its connection, the
      // second gets an empty reply and a close, and a repeat would arrive as the third and be
      // answered.
      return ++seen == 2 ? Reply{"", 0ms, true} : Reply{testkit::okAnswer("ok")};
    });
    auto t = LocalTransport::create(io.get_executor(), false, app.dial(), "127.0.0.1");
    ASSERT_TRUE(t);
    EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
      Request req = get("/");
      req.method = c.method;
      auto first = co_await (*t)->roundTrip(req, soon(), 10);
      EXPECT_TRUE(first.has_value()) << c.method;
      auto second = co_await (*t)->roundTrip(req, soon(), 10);
      EXPECT_EQ(second.has_value(), c.answered) << c.method;
      // Three requests are the warm-up, the unanswered one and its repeat; two mean that nothing
      // was sent again.
      EXPECT_EQ(app.requests().size(), c.answered ? 3u : 2u) << c.method;
    })) << c.method;
  }
}

// Uses a hand-written server, because it must stop reading in the middle of a request and reset
// the connection.
TEST(LocalTransport, RequestPartlyWrittenBeforeThePooledConnectionBrokeIsNotSentAgain) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int accepted = 0;
  // Answers one request, then takes the first bytes of the next one and
  // resets the connection; later connections are only counted.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await acceptor.async_accept(testkit::kTuple);
    if (ec) co_return;
    ++accepted;
    std::string got;
    char buf[4096];
    // The first request is a GET without a body, so the blank line ending the head also ends the
    // request.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), testkit::kTuple);
      if (rec) co_return;
      got.append(buf, n);
    }
    std::string ok = testkit::okAnswer("ok");
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(ok), testkit::kTuple);
    if (wec) co_return;
    // One read takes at most 4096 bytes of the 32 MiB body, so the request is certainly unfinished
    // when the connection goes.
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), testkit::kTuple);
    if (rec) co_return;
    boost::system::error_code ignored;
    // With linger on and a timeout of zero, close() sends a reset in place of an orderly end, so
    // the client's pending write fails.
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
    // Keeps accepting so that a repeated request would be counted. Without this loop, a second
    // connection could wait in the listen queue unseen.
    for (int i = 0; i < 10; ++i) {
      auto [aec, more] = co_await acceptor.async_accept(testkit::kTuple);
      if (aec) co_return;
      ++accepted;
    }
  }, asio::detached);
  auto t = LocalTransport::create(io.get_executor(), false,
                                  "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                                  "127.0.0.1");
  ASSERT_TRUE(t);
  EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
    auto first = co_await (*t)->roundTrip(get("/"), soon(), 10);
    EXPECT_TRUE(first.has_value());
    // Confirms that the next request starts from a pooled connection, which is the situation under
    // test.
    EXPECT_EQ((*t)->idleCount(), 1u);
    // Far more than the socket buffers hold, so the reset lands mid-request.
    Request big = get("/up");
    big.method = "POST";
    big.body.assign(32 << 20, 'b');
    auto second = co_await (*t)->roundTrip(big, Clock::now() + 5s, 10);
    EXPECT_FALSE(second.has_value());
    // This count is the real check. Later connections are accepted but not answered, so a repeated
    // request would fail as well, and the error above could not tell the two apart.
    EXPECT_EQ(accepted, 1);
  }));
}

// An application that sends more than its answer (a body after a HEAD, 204
// or 304 answer): those bytes must never be read as the answer to the next
// request. The stray bytes form a whole answer of their own, so a reused
// connection would hand "stray" to the GET.
TEST(LocalTransport, StrayBytesAfterAnAnswerNeverReachTheNextRequest) {
  testkit::TempDir certs;
  ASSERT_TRUE(testkit::writeTestCertificates(certs.path(), {"127.0.0.1"}));
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
  struct Case {
    const char* name;
    const char* method;
    std::string answer;  // the first request's answer head
    std::string inline_;  // stray bytes in the same write
    std::string later;    // stray bytes in a second write
    std::chrono::milliseconds laterDelay;
  } cases[] = {
      {"HEAD, body in the same write", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 49\r\n\r\n", stray, "", 0ms},
      {"HEAD, body in a second write", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 49\r\n\r\n", "", stray, 0ms},
      {"204 with bytes in a second write", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "", stray, 0ms},
      {"304 with bytes sent late", "GET", "HTTP/1.1 304 Not Modified\r\n\r\n", "", stray, 30ms},
      // The body is read on its own, after the head; the stray bytes come
      // in the same write as its last byte.
      {"body and more bytes in a second write", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n",
       "", "body" + stray, 30ms},
  };
  // Both transports are tried because over TLS the stray bytes arrive inside encrypted records, so
  // what waits at the socket differs from what the HTTP reader sees.
  for (bool https : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = std::string(https ? "https: " : "http: ") + c.name;
      asio::io_context io;
      // Declared before the application, which gets the bare pointer, so the context is destroyed
      // after it.
      auto tls = https ? testkit::serverTls(certs.path()) : nullptr;
      App app(io, [&](const std::string& raw) {
        // The trailing space makes the match cover the whole target. Other requests get the row's
        // answer with its stray bytes.
        if (raw.starts_with("GET /own ")) return Reply{testkit::okAnswer("own")};
        Reply r{c.answer + c.inline_};
        r.extra = c.later;
        r.extraDelay = c.laterDelay;
        return r;
      }, tls.get());
      LocalTransportSettings st;
      st.trustFile = (certs / "ca.pem").string();
      auto t = LocalTransport::create(io.get_executor(), https, app.dial(), "127.0.0.1", st);
      ASSERT_TRUE(t) << label;
      EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
        Request first = get("/first");
        first.method = c.method;
        auto r = co_await (*t)->roundTrip(first, soon(), 1 << 10);
        EXPECT_TRUE(r.has_value()) << label << (r ? "" : ": " + r.error().message);
        // Let every stray byte arrive before the next request starts.
        asio::steady_timer wait(io, 150ms);
        co_await wait.async_wait(testkit::kTuple);
        auto own = co_await (*t)->roundTrip(get("/own"), soon(), 1 << 10);
        EXPECT_TRUE(own.has_value()) << label << (own ? "" : ": " + own.error().message);
        if (own) {
          EXPECT_EQ(own->status, 200u) << label;
          EXPECT_EQ(own->body, "own") << label;
        }
        // The first connection must have been given up. A count of 1 would mean it was reused,
        // even if the right body happened to come back.
        EXPECT_EQ(app.connections(), 2) << label;
      })) << label;
    }
  }
}

TEST(LocalTransport, ProxyVariablesHaveNoEffect) {
  asio::io_context io;
  App proxy(io, [](const std::string&) { return Reply{testkit::okAnswer("proxy")}; });
  App app(io, [](const std::string&) { return Reply{testkit::okAnswer("app")}; });
  std::string proxyUrl = "http://" + proxy.dial();
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                         "all_proxy"};
  testkit::EnvGuard env;
  for (const char* n : names) env.set(n, proxyUrl.c_str());
  // An exemption list already in the environment could cover 127.0.0.1. The proxy would then be
  // bypassed for that reason and the test would prove nothing.
  env.unset({"NO_PROXY", "no_proxy"});
  auto t = LocalTransport::create(io.get_executor(), false, app.dial(), "127.0.0.1");
  ASSERT_TRUE(t);
  EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
    // A target in absolute form is what a client sends to a proxy. Even this must go to the
    // dialled application, and the named host must not be looked up or contacted.
    Request req = get("http://elsewhere.example/");
    auto r = co_await (*t)->roundTrip(req, soon(), 10);
    EXPECT_TRUE(r && r->body == "app");
  }));
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(app.requests().size(), 1u);
}

// Covers both halves of the check: the certificate must chain to a trusted authority, and it must
// be issued for the address given to create().
TEST(LocalTransport, HttpsVerifiesTheAddressAgainstTheTrustStore) {
  testkit::TempDir good, wrongIp;
  ASSERT_TRUE(testkit::writeTestCertificates(good.path(), {"127.0.0.1"}));
  // This certificate also carries the name "localhost". That must not help, because the peer is
  // checked as the address 127.0.0.1.
  ASSERT_TRUE(testkit::writeTestCertificates(wrongIp.path(), {"127.0.0.2"}, {"localhost"}));
  struct Case {
    const char* name;
    const testkit::TempDir* serverCerts;
    std::string trustFile;   // "" means the platform store
    bool envCa;              // SSL_CERT_FILE names the good authority
    bool ok;
  } cases[] = {
      {"trusted authority, certificate for 127.0.0.1", &good, (good / "ca.pem").string(), false, true},
      {"SSL_CERT_FILE honoured by the platform store", &good, "", true, true},
      {"platform store does not know the authority", &good, "", false, false},
      {"certificate for another address", &wrongIp, (wrongIp / "ca.pem").string(), false, false},
      {"authority that did not sign it", &wrongIp, (good / "ca.pem").string(), false, false},
  };
  std::string goodCa = (good / "ca.pem").string();
  for (auto& c : cases) {
    testkit::EnvGuard env;
    env.set("SSL_CERT_FILE", c.envCa ? goodCa.c_str() : nullptr);
    asio::io_context io;
    auto tls = testkit::serverTls(c.serverCerts->path());
    App app(io, [](const std::string&) { return Reply{testkit::okAnswer("secure")}; }, tls.get());
    LocalTransportSettings st;
    st.trustFile = c.trustFile;
    auto t = LocalTransport::create(io.get_executor(), true, app.dial(), "127.0.0.1", st);
    // Cleared before any request is made, so the row that relies on the variable passes only if
    // create() has already loaded the store.
    env.unset("SSL_CERT_FILE");
    ASSERT_TRUE(t) << c.name;
    EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
      // The second pass shows that a good connection is reused without another handshake, and that
      // a refused server stays refused.
      for (int i = 0; i < 2; ++i) {
        auto r = co_await (*t)->roundTrip(get("/tls"), soon(), 100);
        EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message);
        if (r) { EXPECT_EQ(r->body, "secure"); }
      }
      if (c.ok) { EXPECT_EQ(app.connections(), 1) << c.name; }
    })) << c.name;
  }
}

TEST(LocalTransport, RefusesTlsBelowVersion12) {
  testkit::TempDir certs;
  ASSERT_TRUE(testkit::writeTestCertificates(certs.path(), {"127.0.0.1"}));
  asio::io_context io;
  auto tls = testkit::serverTls(certs.path());
  // OpenSSL's higher security levels can rule out the old protocol versions on the server itself.
  // Level 0 lets the server offer them, so that the refusal is the client's.
  SSL_CTX_set_security_level(tls->native_handle(), 0);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_VERSION);
  // The server speaks TLS 1.0 and 1.1 and nothing newer. Its certificate is trusted and matches
  // the address, which leaves the version as the reason to fail.
  SSL_CTX_set_max_proto_version(tls->native_handle(), TLS1_1_VERSION);
  App app(io, [](const std::string&) { return Reply{testkit::okAnswer("old")}; }, tls.get());
  LocalTransportSettings st;
  st.trustFile = (certs / "ca.pem").string();
  auto t = LocalTransport::create(io.get_executor(), true, app.dial(), "127.0.0.1", st);
  ASSERT_TRUE(t);
  EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await (*t)->roundTrip(get("/"), soon(), 100);
    EXPECT_FALSE(r.has_value());
  }));
}

// Polls `ready` every 5 ms, at most `limit` times; true once it holds.
template <class Pred>
asio::awaitable<bool> waitUntil(asio::io_context& io, Pred ready, int limit = 400) {
  asio::steady_timer wait(io);
  // The condition is tested before the first wait, so one that already holds costs no delay. The
  // default limit of 400 gives about 2 s.
  for (int i = 0; i < limit && !ready(); ++i) {
    wait.expires_after(5ms);
    co_await wait.async_wait(testkit::kTuple);
  }
  // Asked once more, because the condition may have come true during the last wait.
  co_return ready();
}

// Cancelling in each phase after the request went out: `done` runs once,
// later, with a cancellation, and the connection is closed, never pooled:
// the next request goes out on a new connection and gets its own answer,
// not the late one meant for the cancelled request.
TEST(LocalTransport, CancelEndsTheExchangeOnceAndNeverPoolsItsConnection) {
  testkit::TempDir certs;
  ASSERT_TRUE(testkit::writeTestCertificates(certs.path(), {"127.0.0.1"}));
  struct Case {
    const char* name;
    bool https;
    Reply slow;
    // 30 ms lets the first half of a body arrive, so the cancel lands inside the body; the second
    // half follows 200 ms later, well after it.
    std::chrono::milliseconds settle;  // after the application saw the request
  } cases[] = {
      {"waiting for the head", false, {testkit::okAnswer("late"), 200ms}, 0ms},
      {"waiting for the head, https", true, {testkit::okAnswer("late"), 200ms}, 0ms},
      {"within a body of known length", false,
       {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nfirs", 0ms, false, "tlat", 200ms}, 30ms},
      {"within a chunked body", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfirs\r\n", 0ms, false,
        "4\r\ntlat\r\n0\r\n\r\n", 200ms},
       30ms},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto tls = c.https ? testkit::serverTls(certs.path()) : nullptr;
    App app(io, [&](const std::string& raw) {
      return raw.starts_with("GET /own ") ? Reply{testkit::okAnswer("own")} : c.slow;
    }, tls.get());
    LocalTransportSettings st;
    st.trustFile = (certs / "ca.pem").string();
    auto t = LocalTransport::create(io.get_executor(), c.https, app.dial(), "127.0.0.1", st);
    ASSERT_TRUE(t) << c.name;
    EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
      int calls = 0;
      std::optional<Result<Response>> got;
      auto exchange = (*t)->start(get("/slow"), soon(), 1 << 10, [&](Result<Response> r) {
        ++calls;
        got = std::move(r);
      });
      // Waiting for the application to see the request makes sure the cancel hits an exchange
      // already under way, not one still connecting.
      EXPECT_TRUE(co_await waitUntil(io, [&] { return app.requests().size() == 1; })) << c.name;
      asio::steady_timer settle(io, c.settle);
      co_await settle.async_wait(testkit::kTuple);
      exchange->cancel();
      // Checked with no co_await since cancel(), so the loop has had no turn: a nonzero count
      // would mean the callback ran inside the call.
      EXPECT_EQ(calls, 0) << c.name << ": done ran inside cancel()";
      // A second cancel while the first is still being delivered must not produce a second
      // callback.
      exchange->cancel();
      EXPECT_TRUE(co_await waitUntil(io, [&] { return calls > 0; })) << c.name;
      EXPECT_EQ(calls, 1) << c.name;
      EXPECT_TRUE(got) << c.name;
      if (!got) co_return;
      EXPECT_FALSE(got->has_value()) << c.name;
      if (!got->has_value()) { EXPECT_EQ(got->error().kind, ErrorKind::canceled) << c.name; }
      EXPECT_EQ((*t)->idleCount(), 0u) << c.name;
      // Had the connection been pooled, this request could receive the "late" answer or the rest
      // of the cancelled body.
      auto own = co_await (*t)->roundTrip(get("/own"), soon(), 1 << 10);
      EXPECT_TRUE(own && own->body == "own") << c.name << (own ? ": " + std::string(own->body.view()) : ": " + own.error().message);
      EXPECT_EQ(app.connections(), 2) << c.name;
      // The late bytes arrive on the closed connection: nothing more runs.
      asio::steady_timer late(io, 250ms);
      co_await late.async_wait(testkit::kTuple);
      // The handle may outlive its exchange, and cancelling one that has ended must do nothing.
      exchange->cancel();
      EXPECT_EQ(calls, 1) << c.name;
    })) << c.name;
  }
  // A transport destroyed while an exchange waits for its answer ends it
  // the same way: `done` runs once, later, with a cancellation.
  asio::io_context io;
  App app(io, [](const std::string&) { return Reply{testkit::okAnswer("late"), 200ms}; });
  auto t = LocalTransport::create(io.get_executor(), false, app.dial(), "127.0.0.1");
  ASSERT_TRUE(t);
  EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
    int calls = 0;
    std::optional<Result<Response>> got;
    (void)(*t)->start(get("/slow"), soon(), 1 << 10, [&](Result<Response> r) {
      ++calls;
      got = std::move(r);
    });
    EXPECT_TRUE(co_await waitUntil(io, [&] { return app.requests().size() == 1; }));
    // Destroys the transport while the application still holds back its answer. The callback's
    // captures live in this frame, so the frame must last until it has run.
    t->reset();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(co_await waitUntil(io, [&] { return calls > 0; }));
    // Longer than the application's 200 ms delay, so its late answer has been sent by the time the
    // count is checked again.
    asio::steady_timer late(io, 250ms);
    co_await late.async_wait(testkit::kTuple);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(got && !got->has_value() && got->error().kind == ErrorKind::canceled);
  }));
}

// `done` runs on the loop after start() returned, however early the result
// is known, and dropping the handle start() returns leaves the exchange
// running to its end (its connection pooled afterwards). The request,
// body included, belongs to the exchange once start() has it.
TEST(LocalTransport, DoneNeverRunsInsideStartAndDroppingTheHandleDoesNotCancel) {
  struct Case {
    const char* name;
    bool pooledFirst;      // a pooled connection is waiting: the request goes out inside start()
    bool deadlinePassed;   // the result is known inside start()
  } cases[] = {
      {"new connection", false, false},
      {"pooled connection", true, false},
      {"deadline already passed", true, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    App app(io, [](const std::string& raw) {
      // The body tells the two requests apart, so the POST cannot pass with the warm-up's answer.
      return Reply{testkit::okAnswer(raw.starts_with("POST") ? "posted" : "warm")};
    });
    auto t = LocalTransport::create(io.get_executor(), false, app.dial(), "127.0.0.1");
    ASSERT_TRUE(t) << c.name;
    EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
      if (c.pooledFirst) {
        auto warm = co_await (*t)->roundTrip(get("/warm"), soon(), 100);
        EXPECT_TRUE(warm.has_value()) << c.name;
        EXPECT_EQ((*t)->idleCount(), 1u) << c.name;
      }
      bool inside = false;
      int calls = 0;
      std::optional<Result<Response>> got;
      {
        // The request lives in this inner block and is gone before the loop runs again. An
        // exchange that kept a reference to it would send from a destroyed object.
        Request req = get("/post");
        req.method = "POST";
        req.body = "payload";
        inside = true;
        (void)(*t)->start(std::move(req), c.deadlinePassed ? Clock::now() - 1s : soon(), 100,
                          [&](Result<Response> r) {
                            // The flag is true just while start() is on the stack, so this catches
                            // a callback made from within it even when the result is known at
                            // once.
                            EXPECT_FALSE(inside) << c.name << ": done ran inside start()";
                            ++calls;
                            got = std::move(r);
                          });
        inside = false;
      }
      // There is no co_await between start() and this line, so the callback cannot have had its
      // turn on the loop yet.
      EXPECT_EQ(calls, 0) << c.name;
      EXPECT_TRUE(co_await waitUntil(io, [&] { return calls > 0; })) << c.name;
      EXPECT_EQ(calls, 1) << c.name;
      EXPECT_TRUE(got) << c.name;
      if (!got) co_return;
      // The deadline lies one second in the past, so the exchange must report a timeout even
      // though a usable connection was waiting. The pool and request checks below do not apply to
      // it.
      if (c.deadlinePassed) {
        EXPECT_FALSE(got->has_value()) << c.name;
        if (!got->has_value()) { EXPECT_EQ(got->error().kind, ErrorKind::timeout) << c.name; }
        co_return;
      }
      EXPECT_TRUE(got->has_value() && (*got)->body == "posted") << c.name;
      // The exchange ran to its normal end without a handle: its connection is back in the pool,
      // and a dropped handle did not act as a cancel.
      EXPECT_EQ((*t)->idleCount(), 1u) << c.name;
      // One connection in both remaining rows: the first opens it for the POST, the second reuses
      // the one from the warm-up.
      EXPECT_EQ(app.connections(), 1) << c.name;
      auto reqs = app.requests();
      // The raw request must end with the blank line and the whole body, which shows that the body
      // survived the end of the block that created it.
      EXPECT_TRUE(!reqs.empty() && reqs.back().ends_with("\r\n\r\npayload")) << c.name << ": " << (reqs.empty() ? "" : reqs.back());
    })) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::httpx
