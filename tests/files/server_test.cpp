// The HTTP server's limits, the slot flood, graceful shutdown, and a
// directory swapped for an outward symbolic link while requests run.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/files/harness.hpp"

namespace quorvane::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

const std::string kHead = "Host: x\r\nX-Quorvane-Protocol: 1\r\n";

TEST(Server, HeadLimitAndMalformedRequests) {
  TestServer srv;
  auto withHeader = [&](std::size_t valueSize) {
    return "GET / HTTP/1.1\r\n" + kHead + "X-Pad: " + std::string(valueSize, 'p') + "\r\nConnection: close\r\n\r\n";
  };
  struct Case {
    std::string raw;
    unsigned status;
  } cases[] = {
      {withHeader(16000), 200},
      {withHeader(16384 + 4096), 431},
      {"BROKEN\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(srv.send(c.raw).status, c.status) << c.raw.substr(0, 40);
}

// Process-wide signal handling belongs to the program, not to a server it
// starts: listening and serving leave SIGPIPE's disposition as it was.
TEST(Server, LeavesSignalHandlingToItsOwner) {
  struct sigaction byDefault {}, before {}, after {};
  byDefault.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &byDefault, &before), 0);
  {
    testkit::TempDir tmp;
    auto handler = Handler::open(tmp.path().string(), [](const Transaction&) -> asio::awaitable<Admission> { co_return Admission::admitted; });
    ASSERT_TRUE(handler.has_value());
    asio::io_context io;
    Server server(io.get_executor(), **handler);
    EXPECT_TRUE(server.listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)).has_value());
    (void)(*handler)->close();
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// Lower-cased copy, for header lookups in raw answers.
std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A request whose body length cannot be known (a transfer coding other than
// a lone chunked, chunked beside Content-Length, differing lengths) is
// refused before the handler and the connection closed: its body bytes
// never run as a further request, whatever the method.
TEST(Server, UnknowableBodyLengthIsRefusedAndTheConnectionClosed) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  std::atomic<int> calls{0};
  ServerConfig config;
  config.idleTimeout = 2s;  // a connection wrongly kept open ends the read soon
  TestServer srv(Authorize([&](const Transaction&) -> asio::awaitable<Admission> {
                   ++calls;
                   co_return Admission::admitted;
                 }),
                 config);
  const std::string hidden =
      "DELETE /?path=victim HTTP/1.1\r\n" + kHead + "X-Quorvane-Confirm: delete\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string method, version, fields;
    unsigned status;
    bool reachesHandler;
  } cases[] = {
      {"PUT", "1.1", "Transfer-Encoding: gzip\r\n", 501, false},
      {"PUT", "1.1", "Transfer-Encoding: identity\r\n", 501, false},
      {"PUT", "1.1", "transfer-encoding: GZIP\r\n", 501, false},
      {"PUT", "1.1", "Transfer-Encoding: gzip, chunked\r\n", 501, false},
      {"PUT", "1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501, false},
      {"PUT", "1.1", "Transfer-Encoding: chunked, gzip\r\n", 400, false},
      {"PUT", "1.1", "Transfer-Encoding: chunked, chunked\r\n", 400, false},
      {"PUT", "1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400, false},
      {"PUT", "1.1", "Transfer-Encoding: ,\r\n", 400, false},
      {"PUT", "1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400, false},
      {"PUT", "1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400, false},
      {"PUT", "1.1", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400, false},
      {"PUT", "1.1", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", 400, false},
      {"PUT", "1.1", "Content-Length: 5\r\nContent-Length: 6\r\n", 400, false},
      {"PUT", "1.0", "Transfer-Encoding: chunked\r\n", 400, false},
      {"GET", "1.1", "Transfer-Encoding: gzip\r\n", 501, false},
      {"POST", "1.1", "Transfer-Encoding: identity\r\n", 501, false},
      {"DELETE", "1.1", "Transfer-Encoding: chunked, identity\r\n", 400, false},
      // A lone chunked coding is a known length: the handler refuses the
      // upload itself, and the unread body still never runs.
      {"PUT", "1.1", "Transfer-Encoding: Chunked\r\n", 413, true},
  };
  for (const auto& c : cases) {
    std::string what = c.method + " HTTP/" + c.version + " " + c.fields;
    testkit::writeFile(srv.root() / "victim", "keep");
    fs::remove(srv.root() / "target");
    int before = calls.load();
    std::string got =
        srv.exchange(c.method + " /?path=target HTTP/" + c.version + "\r\n" + kHead + c.fields + "\r\n" + hidden);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << what << got;
    std::string head = lower(got.substr(0, got.find("\r\n\r\n") + 2));
    EXPECT_NE(head.find("\r\nconnection: close\r\n"), std::string::npos) << what << got;
    // Exactly one answer, then the close.
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << what << got;
    EXPECT_EQ(calls.load() - before, c.reachesHandler ? 1 : 0) << what;
    EXPECT_TRUE(fs::exists(srv.root() / "victim")) << what;
    EXPECT_FALSE(fs::exists(srv.root() / "target")) << what;
  }
}

// An answer given before the request body was read (a refusal from the
// head alone) reaches a client that sends its whole body first and reads
// only then: the server does not reset the connection under it.
TEST(Server, EarlyAnswerSurvivesTheUnreadBody) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  constexpr std::size_t kBody = 4 << 20;  // far more than the socket buffers hold
  const std::string chunk(64 << 10, 'b');
  struct Case {
    std::string head;
    unsigned status;
    std::string body;
  } cases[] = {
      {"PUT /?path=big HTTP/1.1\r\n" + kHead + "Content-Length: 67108865\r\n\r\n", 413,
       "Known file size up to 64 MiB required\n"},
      {"PUT /?path=anon HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n", 403,
       "Non-browser protocol header required\n"},
      {"PUT /?path=gz HTTP/1.1\r\n" + kHead + "Transfer-Encoding: gzip\r\n\r\n", 501, "501 Not Implemented"},
  };
  asio::io_context io;
  for (int round = 0; round < 4; ++round) {
    for (const auto& c : cases) {
      tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
      asio::write(s, asio::buffer(c.head));
      boost::system::error_code ec;
      std::size_t sent = 0;
      while (sent < kBody && !ec) sent += asio::write(s, asio::buffer(chunk), ec);
      EXPECT_FALSE(ec) << "round " << round << ": sending stopped after " << sent << " bytes: " << ec.message();
      Reply r = readReply(s);
      EXPECT_EQ(r.status, c.status) << "round " << round;
      EXPECT_EQ(r.body, c.body) << "round " << round;
    }
  }
  EXPECT_FALSE(fs::exists(srv.root() / "big"));
}

TEST(Server, SlowHeadAndIdleConnectionsAreClosed) {
  ServerConfig config;
  config.headTimeout = 200ms;
  config.idleTimeout = 200ms;
  TestServer srv(std::nullopt, config);
  asio::io_context io;
  struct Case {
    std::string sent;  // what the client sends before going quiet
    unsigned status;   // answer expected before the close (0: none)
  } cases[] = {
      {"", 0},                                                      // never starts a request
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0},                     // head never ends
      {"GET / HTTP/1.1\r\n" + kHead + "\r\n", 200},             // keep-alive, then idle
  };
  for (const auto& c : cases) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
    if (!c.sent.empty()) asio::write(s, asio::buffer(c.sent));
    if (c.status != 0) { EXPECT_EQ(readReply(s).status, c.status); }
    // The server closes the connection on its own: the read ends.
    std::array<char, 256> buf;
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof) << c.sent;
  }
}

TEST(Server, KeepAliveServesRequestsInTurn) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  testkit::writeFile(srv.root() / "f", "abc");
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
  for (int i = 0; i < 3; ++i) {
    asio::write(s, asio::buffer("GET /?path=f HTTP/1.1\r\n" + kHead + "\r\n"));
    Reply r = readReply(s);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "abc");
  }
}

// Holds `n` uploads open (head and part of the body sent).
std::vector<std::unique_ptr<tcp::socket>> holdUploads(asio::io_context& io, unsigned short port, int n) {
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(*s, asio::buffer("PUT /?path=slow" + std::to_string(i) + " HTTP/1.1\r\n" + kHead +
                                 "Connection: close\r\nContent-Length: 10\r\n\r\n12345"));
    held.push_back(std::move(s));
  }
  return held;
}

TEST(Server, FifthTransferIsRefusedAtOnceAndSlotsComeBack) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  std::atomic<int> calls{0};
  TestServer srv(Authorize([&](const Transaction&) -> asio::awaitable<Admission> {
    ++calls;
    co_return Admission::admitted;
  }));
  asio::io_context io;
  auto held = holdUploads(io, srv.port(), 4);
  // Bounded wait until the four uploads are past admission.
  for (int i = 0; i < 500 && calls.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls.load(), 4);
  Reply refused = srv.request("GET", "/");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "Transfer concurrency limit\n");
  EXPECT_EQ(calls.load(), 5);  // the callback ran before the slot was refused
  // Finish the uploads; every slot is given back.
  for (auto& s : held) {
    asio::write(*s, asio::buffer(std::string("67890")));
    EXPECT_EQ(readReply(*s).status, 201u);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(srv.request("GET", "/").status, 200u);
}

TEST(Server, ShutdownClosesIdleConnectionsAndCutsStuckRequests) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  ServerConfig config;
  config.shutdownLimit = 300ms;
  TestServer srv(std::nullopt, config);
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
  auto held = holdUploads(io, srv.port(), 1);
  for (int i = 0; i < 500 && srv.server().liveConnections() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.server().liveConnections(), 2);
  srv.stop();
  EXPECT_EQ(srv.server().liveConnections(), 0);
  // The stuck upload was cut: no target, no temporary name.
  EXPECT_FALSE(fs::exists(srv.root() / "slow0"));
  for (const auto& e : fs::directory_iterator(srv.root())) ADD_FAILURE() << e.path();
  boost::system::error_code ec;
  tcp::socket late(io);
  late.connect({asio::ip::make_address("127.0.0.1"), srv.port()}, ec);
  EXPECT_TRUE(ec) << "listener still open";
}

TEST(Server, DirectorySwappedForOutwardLinkNeverLeaksOrWritesOutside) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  auto root = srv.root();
  testkit::writeFile(srv.outside() / "secret", "OUTSIDE");
  testkit::writeFile(srv.outside() / "victim", "keep me");
  fs::create_directory(root / "d");
  testkit::writeFile(root / "d" / "secret", "inside");
  std::atomic<bool> stop{false};
  // Swap root/d between a real directory and a link to the outside
  // folder, as fast as possible, while requests run.
  std::thread swapper([&] {
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      std::error_code ec;
      fs::rename(root / "d", root / "d.real", ec);
      fs::create_symlink(srv.outside(), root / "d", ec);
      fs::remove(root / "d", ec);
      fs::rename(root / "d.real", root / "d", ec);
    }
  });
  int inside = 0;
  auto until = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; i < 400 && std::chrono::steady_clock::now() < until; ++i) {
    Reply get = srv.request("GET", "/?path=d/secret");
    EXPECT_NE(get.body, "OUTSIDE");
    inside += get.body == "inside";
    srv.request("PUT", "/?path=d/planted" + std::to_string(i), "", "x");
    srv.request("POST", "/?path=d/sub" + std::to_string(i) + "&action=mkdir");
    srv.request("DELETE", "/?path=d/victim", "X-Quorvane-Confirm: delete\r\n");
    srv.request("POST", "/?path=d/victim&action=rename&to=taken" + std::to_string(i));
  }
  stop = true;
  swapper.join();
  EXPECT_GT(inside, 0);
  // The outside folder holds exactly what it held before.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(srv.outside())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"secret", "victim"}));
  EXPECT_EQ(testkit::readFile(srv.outside() / "victim"), "keep me");
  EXPECT_EQ(testkit::readFile(srv.outside() / "secret"), "OUTSIDE");
}

}  // namespace
}  // namespace quorvane::files
