/*
 * Drives tunnelStream between an in-memory pipe, whose far end plays the gateway, and a local
 * application on loopback, then compares the bytes seen on both sides. Rig owns the io_context,
 * the application, its target and the transport; Rig::run carries one request through exchange,
 * which returns the answer once the stream is closed. The tables pair a request or an application
 * reply with the exact text expected. Tests that need their own transport, TLS or several
 * exchanges on one connection call exchange directly. The application's recorded requests are read
 * after the io_context has run.
 */
#include "internal/tunnel/tunnel_stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "tests/testkit/fault_stream.hpp"
#include "tests/testkit/local_app.hpp"
#include "tests/testkit/pipe_stream.hpp"
#include "tests/testkit/process.hpp"
#include "tests/testkit/run_io.hpp"
#include "tests/testkit/test_certificates.hpp"

namespace quorvane::tunnel {
namespace {

using namespace std::chrono_literals;
using App = testkit::LocalApp;
using Reply = testkit::AppReply;

// The answer expected whenever a request whose head could be read is refused, or the application
// fails. It carries no Content-Length, so the end of the stream marks the end of its body.
const std::string kFailure =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n"
    "Local application request failed";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-App: 1\r\n\r\nok";
// kOk as the gateway receives it: Connection: close is put in front of the application's own
// headers, and the rest is the same.
const std::string kOkRelayed = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\nX-App: 1\r\n\r\nok";

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: find would match at each position and the loop
// would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

struct Options {
  std::chrono::milliseconds streamTimeout = kStreamTimeout;
  // Added to the current time to form the absolute deadline given to tunnelStream, while
  // streamTimeout is passed on as a duration. A test shortens one of the two to choose which limit
  // ends the exchange.
  std::chrono::milliseconds context = 20000ms;
  // A default slot is not connected; exchange then starts the stream without binding any
  // cancellation.
  asio::cancellation_slot cancel;
  std::optional<testkit::Faults> faults;  // on the agent's end of the stream
};

// Plays the gateway: writes `request` into a fresh stream served by
// tunnelStream and returns every byte that comes back until the stream is
// closed.
asio::awaitable<std::string> exchange(const LocalTarget& target, httpx::LocalTransport& transport,
                                      std::string request, Options opt = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto [gateway, pipeEnd] = testkit::makePipe(ex);
  std::unique_ptr<ByteStream> agent = std::move(pipeEnd);
  // The wrapper takes over the pipe end, so short or failing reads and writes affect what
  // tunnelStream sees, while the gateway end keeps working normally and can collect what got
  // through.
  if (opt.faults) agent = std::make_unique<testkit::FaultStream>(std::move(agent), *opt.faults);
  // Counts the two detached coroutines below. Both use locals of this frame by reference, so the
  // frame must not end before the count reaches 2.
  int finished = 0;
  // Kept as a local because a coroutine lambda reaches its captures through the closure object.
  // Calling a temporary closure would leave the suspended coroutine with dangling references.
  auto serve = [&]() -> asio::awaitable<void> {
    co_await tunnelStream(Clock::now() + opt.context, *agent, target, transport, opt.streamTimeout);
    ++finished;
  };
  if (opt.cancel.is_connected()) {
    asio::co_spawn(ex, serve(), asio::bind_cancellation_slot(opt.cancel, asio::detached));
  } else {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  // The request is written beside the read loop, not before it, so a stream that answers or closes
  // without taking the whole request does not keep the answer from being read. The write's result
  // is ignored for the same reason: an early refusal may cut it short.
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    (void)co_await gateway->write(std::as_bytes(std::span<const char>(request.data(), request.size())));
    ++finished;
  }, asio::detached);
  std::string got;
  std::array<std::byte, 65536> buf;
  // The bound turns an endless answer into a failed comparison instead of a hang. It leaves ample
  // room: an 8 MiB answer in full 65536-byte reads takes 129 of them, head included.
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await gateway->readSome(buf);
    // An error ends the loop just like a zero-byte read, and what arrived before it is still
    // returned. The test that cuts the answer at a given byte depends on this.
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  gateway->close();
  asio::steady_timer wait(ex);
  // Polls in 1 ms steps, at most 3000 times, so a stream that never finishes is reported after
  // roughly three seconds.
  for (int i = 0; i < 3000 && finished < 2; ++i) {
    wait.expires_after(1ms);
    co_await wait.async_wait(testkit::kTuple);
  }
  EXPECT_EQ(finished, 2) << "tunnelStream or the writer did not finish";
  co_return got;
}

// One local application, its target and a transport toward it.
struct Rig {
  explicit Rig(App::Handler h, httpx::LocalTransportSettings st = {})
      : app(io, std::move(h)) {
    auto t = localTarget("http://localhost:" + std::to_string(app.port()));
    EXPECT_TRUE(t.has_value());
    target = *t;
    auto tr = httpx::LocalTransport::create(io.get_executor(), false, target.dialAddress,
                                            target.serverName, st);
    EXPECT_TRUE(tr.has_value());
    transport = std::move(*tr);
  }
  // Application and stream run on the same io_context. The answer comes back through got, as runIo
  // itself returns just a success flag.
  std::string run(const std::string& request, Options opt = {}) {
    std::string got;
    bool ok = testkit::runIo(io, [&]() -> asio::awaitable<void> {
      got = co_await exchange(target, *transport, request, opt);
    });
    EXPECT_TRUE(ok);
    return got;
  }
  // Declared first so that it is built before the application and the transport, which use it, and
  // destroyed after them.
  asio::io_context io;
  App app;
  LocalTarget target;
  std::unique_ptr<httpx::LocalTransport> transport;
};

TEST(TunnelStream, ForwardedRequestBytes) {
  std::string bigValue(32763, 'v');  // "X-Big" + value = 32768
  std::string multi;
  std::string multiWant;
  // Shows that the name is counted once for all its values: 7 + 1000 * 32 = 32007 stays under
  // 32768, while counting the name with each value would give 1000 * 39 = 39000 and refuse the
  // request.
  for (int i = 0; i < 1000; ++i) {
    multi += "x-multi: " + std::string(32, 'm') + "\r\n";
    multiWant += "X-Multi: " + std::string(32, 'm') + "\r\n";
  }
  std::string body2m(kRequestBodyLimit, 'b');
  // The expected text fixes the order as well: Host, User-Agent, the length if there is one, then
  // the remaining headers by name in canonical spelling, so x-forwarded-proto moves to the end as
  // X-Forwarded-Proto. A missing User-Agent is filled in, but one sent empty is left out. X-Trace
  // goes because Connection names it. The chunk size 200000 is hexadecimal for 2097152, the body
  // limit.
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // what the application receives; {host} is the local host
  } cases[] = {
      {"hop, forwarding and Expect headers removed, Host rewritten",
       "GET /p/a%2Fb?q=1&r HTTP/1.1\r\nHost: public.example.net\r\nUser-Agent: ua/1\r\n"
       "Connection: keep-alive, X-Trace\r\nX-Trace: t\r\nKeep-Alive: 5\r\n"
       "X-Forwarded-For: 1.2.3.4\r\nX-Real-IP: 1.2.3.4\r\nForwarded: for=1.2.3.4\r\n"
       "Expect: 100-continue\r\nx-forwarded-proto: https\r\nAccept: */*\r\nVia: 1.1 gw\r\n\r\n",
       "GET /p/a%2Fb?q=1&r HTTP/1.1\r\nHost: {host}\r\nUser-Agent: ua/1\r\nAccept: */*\r\n"
       "Via: 1.1 gw\r\nX-Forwarded-Proto: https\r\n\r\n"},
      {"chunked request arrives with a length, trailer dropped",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n"
       "Content-Type: text/plain\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n",
       "POST /up HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\nContent-Length: 11\r\n"
       "Content-Type: text/plain\r\n\r\nhello world"},
      {"absolute-form target gives only path and query; another host is never dialled",
       "GET http://user@evil.example:9/x?y=2 HTTP/1.1\r\nHost: evil.example:9\r\n\r\n",
       "GET /x?y=2 HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\n\r\n"},
      {"empty query dropped",
       "GET /e? HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /e HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\n\r\n"},
      {"characters clients leave unescaped are forwarded as received",
       "GET /a|b/{c}^?q=a|b&r=[1]`\"x\" HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /a|b/{c}^?q=a|b&r=[1]`\"x\" HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\n\r\n"},
      {"lower-case connect is an ordinary method",
       "connect /c HTTP/1.1\r\nHost: x\r\n\r\n",
       "connect /c HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.0 with close is forwarded persistent",
       "GET / HTTP/1.0\r\nConnection: close\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\n\r\n"},
      {"empty Upgrade is not refused and is removed",
       "GET /u HTTP/1.1\r\nHost: x\r\nUpgrade: \r\n\r\n",
       "GET /u HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\n\r\n"},
      {"body by length, empty agent",
       "PUT /f?x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nUser-Agent: \r\n\r\nabc",
       "PUT /f?x HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\n\r\nabc"},
      {"header size exactly 32768; Host does not count",
       "GET / HTTP/1.1\r\nHost: " + std::string(100, 'h') + "\r\nX-Big: " + bigValue + "\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\nX-Big: " + bigValue + "\r\n\r\n"},
      {"a name with 1000 values counts once",
       "GET / HTTP/1.1\r\nHost: x\r\n" + multi + "\r\n",
       "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\n" + multiWant + "\r\n"},
      {"body of exactly 2 MiB",
       "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" + body2m,
       "POST /big HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\nContent-Length: 2097152\r\n\r\n" + body2m},
      {"chunked body of exactly 2 MiB",
       "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + body2m +
           "\r\n0\r\n\r\n",
       "POST /big HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\nContent-Length: 2097152\r\n\r\n" + body2m},
  };
  // A new Rig for each case keeps the request count at one and prevents a connection left by an
  // earlier case from being reused.
  for (const auto& c : cases) {
    Rig s([](const std::string&) { return Reply{kOk}; });
    std::string got = s.run(c.in);
    EXPECT_EQ(got, kOkRelayed) << c.name;
    // ASSERT rather than EXPECT, since the next line indexes the first request.
    ASSERT_EQ(s.app.requests().size(), 1u) << c.name;
    // The port is known at run time only, so the placeholder is filled in here. Other braces, such
    // as the {c} in one target, are left alone.
    EXPECT_EQ(s.app.requests()[0], replaceAll(c.want, "{host}", s.target.host)) << c.name;
    EXPECT_EQ(s.target.host, "127.0.0.1:" + std::to_string(s.app.port()));
  }
}

TEST(TunnelStream, RelayedAnswerBytes) {
  // An answer framed by chunks or by closing comes out with a measured Content-Length: the four
  // bytes of "body" after an HTTP/1.0 head give 4, and the HTTP/1.0 version is kept. Headers are
  // sorted by name, but values of one name keep their order, so b=2 stays ahead of a=1. For an
  // empty answer the place of Content-Length depends on the method: after the other headers for
  // GET and HEAD, before them for POST.
  struct Case {
    const char* name;
    std::string request;
    // The reply's further values are the delay before it is sent and whether the application then
    // closes the connection, which is what ends a body without a length.
    Reply reply;
    std::string want;
  } cases[] = {
      {"chunked answer relayed with a length; hop headers, trailers dropped; cookies in order",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive, X-Hop\r\n"
        "X-Hop: 1\r\nKeep-Alive: timeout=5\r\nSet-Cookie: b=2\r\nzeta: z\r\nSet-Cookie: a=1\r\n"
        "Content-Type: text/plain\r\nTrailer: X-Sum\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 9\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
       "Set-Cookie: b=2\r\nSet-Cookie: a=1\r\nZeta: z\r\n\r\nhello"},
      {"reason text kept", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 404 Missing Page\r\nContent-Length: 4\r\n\r\nnope"},
       "HTTP/1.1 404 Missing Page\r\nConnection: close\r\nContent-Length: 4\r\n\r\nnope"},
      {"HTTP/1.0 answer ended by close", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.0 200 OK\r\nServer: old\r\n\r\nbody", 0ms, true},
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 4\r\nServer: old\r\n\r\nbody"},
      {"204 without length", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nX-A: 1\r\n\r\n"},
      {"empty answer to GET: length last", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-A: 1\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"},
      {"empty answer to POST: length first", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz",
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-A: 1\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nX-A: 1\r\n\r\n"},
      {"HEAD: Content-Length 0 and no body whatever was announced", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-A: 1\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"},
      {"missing reason gets the usual one", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 \r\nContent-Length: 1\r\n\r\nx"},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
      {"missing reason of an unregistered code stays empty", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 299 \r\nContent-Length: 1\r\n\r\nx"},
       "HTTP/1.1 299 \r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
      {"status line ending after the code gets the usual reason", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 404\r\nContent-Length: 1\r\n\r\nx"},
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
      {"1xx skipped", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nc"},
       "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 1\r\n\r\nc"},
  };
  for (const auto& c : cases) {
    Rig s([&](const std::string&) { return c.reply; });
    EXPECT_EQ(s.run(c.request), c.want) << c.name;
  }
}

// The stream from the gateway may deliver and take bytes in any pieces:
// read and written a byte or a few at a time, the request reaches the
// application and the answer the gateway exactly as in one piece.
TEST(TunnelStream, ShortReadsAndWritesChangeNoByte) {
  // Chunked in both directions, so that the small pieces also split size lines and CRLF pairs. The
  // forwarded length is the sum of the chunks, 5 + 6 = 11.
  const std::string request =
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const std::string forwarded =
      "POST /up HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quorvane\r\nContent-Length: 11\r\n"
      "Content-Type: text/plain\r\n\r\nhello world";
  const Reply reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
                    "5\r\nhello\r\n0\r\n\r\n"};
  const std::string relayed =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";
  struct Case {
    const char* name;
    std::size_t maxRead, maxWrite;
  } cases[] = {{"1-byte reads and writes", 1, 1}, {"5-byte reads, 2-byte writes", 5, 2}};
  for (const auto& c : cases) {
    Rig s([&](const std::string&) { return reply; });
    Options opt;
    opt.faults.emplace();
    opt.faults->maxRead = c.maxRead;
    opt.faults->maxWrite = c.maxWrite;
    EXPECT_EQ(s.run(request, opt), relayed) << c.name;
    ASSERT_EQ(s.app.requests().size(), 1u) << c.name;
    EXPECT_EQ(s.app.requests()[0], replaceAll(forwarded, "{host}", s.target.host)) << c.name;
  }
}

// When the stream toward the gateway fails at byte N of the answer, the
// gateway has exactly the answer's first N bytes, and the stream's work
// ends (no hang, nothing written after the failure).
TEST(TunnelStream, StreamErrorCutsTheAnswerAtThatByte) {
  // The relayed answer has 69 bytes. An error at 0 lets nothing through, 20 cuts three bytes into
  // the Connection line after the 17-byte status line, and 68 loses just the final k.
  for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{20}, std::uint64_t{kOkRelayed.size() - 1}}) {
    Rig s([](const std::string&) { return Reply{kOk}; });
    Options opt;
    opt.faults.emplace();
    opt.faults->writeErrorAt = at;
    EXPECT_EQ(s.run("GET / HTTP/1.1\r\nHost: x\r\n\r\n", opt), kOkRelayed.substr(0, at)) << "error at byte " << at;
    // The failure is on the gateway's side, so the request must not be sent to the application a
    // second time.
    EXPECT_EQ(s.app.requests().size(), 1u);
  }
}

// A request whose bytes stop coming at byte N (the stream stalls there)
// ends at the stream's deadline like one that never completes: no answer
// while its head is incomplete, the failure answer once the head was
// forwarded and the body stalls.
TEST(TunnelStream, StalledRequestEndsAtTheStreamDeadline) {
  // Holds the whole request, not just its body: 48 bytes of head and 10 of body. Stalling at 10
  // stops inside the request line; stalling at 58 - 5 = 53 delivers the full head and "abcde".
  const std::string body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcdefghij";
  struct Case {
    const char* name;
    std::uint64_t stallAt;
    std::string want;
  } cases[] = {
      {"stall in the head", 10, ""},
      {"stall in the body", body.size() - 5, kFailure},
  };
  for (const auto& c : cases) {
    Rig s([](const std::string&) { return Reply{kOk}; });
    Options opt;
    // Far below the 20-second context, so the stream timeout is the limit that ends these cases.
    opt.streamTimeout = 300ms;
    opt.faults.emplace();
    opt.faults->readStallAt = c.stallAt;
    EXPECT_EQ(s.run(body, opt), c.want) << c.name;
  }
}

// The expected answer depends on how far the request got. If the head is malformed, incomplete,
// too large or ambiguous about the body's length, the stream closes without a byte. Once the head
// is accepted, a refused method, an upgrade, a limit or a broken body gives the 502 answer.
TEST(TunnelStream, RefusedRequests) {
  const std::string none;  // no answer at all
  // One byte over the limit: 2097153, or 200001 in the hexadecimal chunk size. The read-limit case
  // instead sends a body of the allowed 2097152 bytes behind a path of 102400, so it is head and
  // body together that go over. The header case uses 5 + 32764 = 32769.
  std::string body2m1(kRequestBodyLimit + 1, 'b');
  struct Case {
    const char* name;
    std::string in;
    // A reference, so it must be bound to a string that outlives the table, as none and kFailure
    // do.
    const std::string& want;
    std::chrono::milliseconds streamTimeout = kStreamTimeout;
  } cases[] = {
      {"not HTTP", "hello\r\n\r\n", none},
      {"length and chunked together", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", none},
      {"chunked and length together", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\nabc", none},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", none},
      {"transfer coding other than chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", none},
      {"chunked under another coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", none},
      {"unknown version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", none},
      {"bad target", "GET nothing HTTP/1.1\r\nHost: x\r\n\r\n", none},
      {"broken percent escape in the path", "GET /a%zz|b HTTP/1.1\r\nHost: x\r\n\r\n", none},
      {"fragment mark in the path", "GET /a#b|c HTTP/1.1\r\nHost: x\r\n\r\n", none},
      {"head larger than the read limit",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(kStreamReadLimit, 'a') + "\r\n\r\n", none},
      {"head never completes", "GET / HTTP/1.1\r\nHost: x\r\n", none, 300ms},
      {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", kFailure},
      {"Upgrade", "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", kFailure},
      {"header size 32769", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(32764, 'v') + "\r\n\r\n", kFailure},
      {"body one byte over", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n" + body2m1, kFailure},
      {"chunked body one byte over", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200001\r\n" +
       body2m1 + "\r\n0\r\n\r\n", kFailure},
      {"read limit reached inside the body",
       "POST /" + std::string(100 * 1024, 'p') + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" +
           std::string(kRequestBodyLimit, 'b'), kFailure},
      {"broken chunked coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kFailure},
      {"body never completes", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", kFailure, 300ms},
  };
  for (const auto& c : cases) {
    Rig s([](const std::string&) { return Reply{kOk}; });
    Options opt;
    opt.streamTimeout = c.streamTimeout;
    EXPECT_EQ(s.run(c.in, opt), c.want) << c.name;
    // Bodies that turn out too long, broken or incomplete must not show up at the application
    // either, so a refused request has no effect there.
    EXPECT_EQ(s.app.requests().size(), 0u) << c.name;
  }
}

TEST(TunnelStream, ApplicationFailures) {
  httpx::LocalTransportSettings quick;
  // Separates the two time limits: a reply after 600 ms misses this one, while the last case
  // replies after 150 ms, in time for the head, and fails because its context ends at 50 ms.
  quick.headTimeout = 200ms;
  // Exactly the largest answer body allowed, 8388608 bytes. The cases append one "a", which makes
  // the hexadecimal chunk size 800001.
  std::string body8m(kAnswerBodyLimit, 'a');
  struct Case {
    const char* name;
    Reply reply;
    std::chrono::milliseconds context = 20000ms;
  } cases[] = {
      {"answer body one byte over 8 MiB", {testkit::okAnswer(body8m + "a")}},
      {"chunked answer body over 8 MiB",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800001\r\n" + body8m + "a\r\n0\r\n\r\n"}},
      {"giant answer head", {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(40000, 'h') + "\r\n\r\n"}},
      {"answer head too late", {kOk, 600ms}},
      {"closes without answering", {"", 0ms, true}},
      {"closes inside the body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0ms, true}},
      {"malformed answer", {"HTTP/9 what\r\n\r\n", 0ms, true}},
      {"stream context ends first", {kOk, 150ms}, 50ms},
  };
  for (const auto& c : cases) {
    Rig s([&](const std::string&) { return c.reply; }, quick);
    Options opt;
    opt.context = c.context;
    // The gateway gets the complete 502 answer and nothing of the application's, even when the
    // connection breaks after "abc" of ten announced bytes. The application's head therefore
    // cannot be passed on before its body is complete.
    EXPECT_EQ(s.run("GET / HTTP/1.1\r\nHost: x\r\n\r\n", opt), kFailure) << c.name;
    // Exactly one request: a connection closed without an answer does not make the transport send
    // the request again.
    EXPECT_EQ(s.app.requests().size(), 1u) << c.name;
  }
}

TEST(TunnelStream, AnswerOfExactly8MiBIsRelayed) {
  std::string body8m(kAnswerBodyLimit, 'a');
  // A different last byte shows that the true end of the body arrived, which a run of equal
  // letters would not.
  body8m.back() = 'z';
  Rig s([&](const std::string&) { return Reply{testkit::okAnswer(body8m)}; });
  std::string got = s.run("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8388608\r\n\r\n" + body8m);
}

TEST(TunnelStream, NothingListeningGivesTheFailureAnswer) {
  asio::io_context io;
  unsigned short port;
  {
    // Binding to port 0 makes the system pick a free port. The acceptor is destroyed at the end of
    // the block, after the port was read, so connecting to that port is refused.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto target = localTarget("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(target);
  auto tr = httpx::LocalTransport::create(io.get_executor(), false, target->dialAddress, target->serverName);
  // Creating the transport succeeds although nothing listens; the failed connection appears during
  // the exchange, as the 502 answer.
  ASSERT_TRUE(tr);
  std::string got;
  EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
    got = co_await exchange(*target, **tr, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }));
  EXPECT_EQ(got, kFailure);
}

TEST(TunnelStream, InterruptEndsTheExchangeWithTheFailureAnswer) {
  // The reply would take 10 seconds and runIo is given 5, so the test passes only if the interrupt
  // ends the exchange early.
  Rig s([](const std::string&) { return Reply{kOk, 10000ms}; });
  asio::cancellation_signal interrupt;
  std::string got;
  EXPECT_TRUE(testkit::runIo(s.io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(s.io, 100ms);
    // Coroutines started with co_spawn react to terminal cancellation by default; weaker types
    // would be filtered out unless the coroutine enabled them.
    t.async_wait([&](auto) { interrupt.emit(asio::cancellation_type::terminal); });
    Options opt;
    // exchange binds the slot to the serving coroutine alone. The gateway side goes on reading and
    // can receive the failure answer.
    opt.cancel = interrupt.slot();
    got = co_await exchange(s.target, *s.transport, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", opt);
  }, std::chrono::seconds(5)));
  EXPECT_EQ(got, kFailure);
}

TEST(TunnelStream, SequentialStreamsShareOneConnectionAndFourRunAtOnce) {
  Rig s([](const std::string& raw) {
    // The reply is the same for both paths; only the delay differs. 100 ms keeps the four slow
    // exchanges overlapping, so none can take over a connection another has finished with.
    return Reply{raw.starts_with("GET /slow") ? std::string(kOk) : kOk, raw.starts_with("GET /slow") ? 100ms : 0ms};
  });
  EXPECT_TRUE(testkit::runIo(s.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(co_await exchange(s.target, *s.transport, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), kOkRelayed);
    }
    // The count covers all connections so far, so 1 after three exchanges means the second and
    // third reused the first one's.
    EXPECT_EQ(s.app.connections(), 1);
    int done = 0;
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(s.io, [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await exchange(s.target, *s.transport, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"),
                  kOkRelayed);
        ++done;
      }, asio::detached);
    }
    asio::steady_timer wait(s.io);
    // Waits at most about 5 seconds for the spawned exchanges, which increment done by reference
    // and so need this frame to stay alive.
    for (int i = 0; i < 500 && done < 4; ++i) {
      wait.expires_after(10ms);
      co_await wait.async_wait(testkit::kTuple);
    }
    EXPECT_EQ(done, 4);
    // The idle connection serves one of the four and three are opened beside it, making 4 in
    // total, not 5. Afterwards all four are back in the idle pool.
    EXPECT_EQ(s.app.connections(), 4);
    EXPECT_EQ(s.transport->idleCount(), 4u);
  }));
}

TEST(TunnelStream, HttpsTargetVerifiedForTheAddress) {
  testkit::TempDir certs;
  // The certificate names the address and not localhost, so the handshake succeeds only if the
  // transport verifies against the target's serverName, 127.0.0.1.
  ASSERT_TRUE(testkit::writeTestCertificates(certs.path(), {"127.0.0.1"}));
  asio::io_context io;
  // Owns the TLS context for the whole test. The application gets a plain pointer to it, so this
  // must be declared before the application and destroyed after it.
  auto tls = testkit::serverTls(certs.path());
  App app(io, [](const std::string&) { return Reply{kOk}; }, tls.get());
  auto target = localTarget("https://localhost:" + std::to_string(app.port()));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->serverName, "127.0.0.1");
  httpx::LocalTransportSettings st;
  // The certificate comes from a test authority the system does not know, so the transport has to
  // be told to trust that authority's file.
  st.trustFile = (certs / "ca.pem").string();
  auto tr = httpx::LocalTransport::create(io.get_executor(), true, target->dialAddress, target->serverName, st);
  ASSERT_TRUE(tr);
  std::string got;
  EXPECT_TRUE(testkit::runIo(io, [&]() -> asio::awaitable<void> {
    got = co_await exchange(*target, **tr, "GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  }));
  EXPECT_EQ(got, kOkRelayed);
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0], "GET /s HTTP/1.1\r\nHost: " + target->host + "\r\nUser-Agent: quorvane\r\n\r\n");
}

}  // namespace
}  // namespace quorvane::tunnel
