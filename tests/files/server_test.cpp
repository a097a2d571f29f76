// The HTTP server's limits, the slot flood, graceful shutdown, and a
// directory swapped for an outward symbolic link while requests run.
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
using testing::Reply;
using testing::TestServer;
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
    if (c.status != 0) EXPECT_EQ(testing::readReply(s).status, c.status);
    // The server closes the connection on its own: the read ends.
    std::array<char, 256> buf;
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof) << c.sent;
  }
}

TEST(Server, KeepAliveServesRequestsInTurn) {
  TestServer srv;
  testkit::writeFile(srv.root() / "f", "abc");
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
  for (int i = 0; i < 3; ++i) {
    asio::write(s, asio::buffer("GET /?path=f HTTP/1.1\r\n" + kHead + "\r\n"));
    Reply r = testing::readReply(s);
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
  std::atomic<int> calls{0};
  TestServer srv(Authorize([&](const Exchange&) -> asio::awaitable<bool> {
    ++calls;
    co_return true;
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
    EXPECT_EQ(testing::readReply(*s).status, 201u);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(srv.request("GET", "/").status, 200u);
}

TEST(Server, ShutdownClosesIdleConnectionsAndCutsStuckRequests) {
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
