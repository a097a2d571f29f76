// Whole-program tests of `tunnel`: the built agent against the stand-in's
// gateway and a real web application on loopback, with curl as the public
// client. Covers forwarding, the two kinds of line the agent prints, the
// back-off, the stream slots, reconnecting, a CONNECT proxy and Ctrl+C.
#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "tests/testkit/built_paths.hpp"
#include "tests/testkit/local_app.hpp"
#include "tests/testkit/notify_socket.hpp"
#include "tests/testkit/plane.hpp"
#include "tests/testkit/run_io.hpp"
#include "tests/testkit/ws_gateway.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testkit::Child;

const std::string kBanner =
    "Tunnel agent connected. HTTPS terminates at the gateway; this is not end-to-end encryption.\n";

std::string disconnect(const std::string& delay) {
  return "Tunnel disconnected; reconnecting in " + delay + ". Ctrl+C stops the agent.\n";
}

// The web application behind the tunnel, on its own thread: "/slow"
// answers after two seconds, "/echo" returns the request's body, anything
// else says "hello".
testkit::AppReply webAnswer(const std::string& raw) {
  testkit::AppReply r;
  if (raw.starts_with("GET /slow")) r.delay = 2s;
  auto body = raw.substr(raw.find("\r\n\r\n") + 4);
  r.bytes = testkit::okAnswer(raw.starts_with("POST /echo") ? body : "hello");
  return r;
}

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plane_.ready());
    ASSERT_FALSE(plane_.publicOrigin().empty()) << "the stand-in printed no public line";
    state_ = (home_ / "device.json").string();
    ASSERT_FALSE(plane_.enrollApproved(home_.path(), state_).empty());
  }

  std::unique_ptr<Child> startAgent(const std::string& id = "web",
                                    std::vector<std::string> extraEnv = {}) {
    auto env = plane_.agentEnv(home_.path());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<Child>(
        std::vector<std::string>{testkit::agentBin(), "tunnel", "-state", state_, "-id", id, "-local",
                                 app_.origin()},
        env);
  }

  testkit::CurlResult viaGateway(const std::string& path, std::vector<std::string> args = {}) {
    args.push_back(plane_.publicOrigin() + path);
    return testkit::curl(args);
  }

  void fault(const std::string& body) {
    ASSERT_TRUE(plane_.adminJson("POST", "/admin/faults", body).is_object());
  }

  testkit::Plane plane_;
  testkit::TempDir home_;
  std::string state_;
  testkit::LocalApp app_{webAnswer};
};

TEST_F(Tunnel, ForwardsRequestsAndStopsCleanlyOnInterrupt) {
  auto agent = startAgent("web 1&x");
  ASSERT_TRUE(agent->waitForOutput(kBanner, 20s, true)) << agent->err();

  auto get = viaGateway("/hello?q=1");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello");
  const auto seen = app_.requests();
  ASSERT_FALSE(seen.empty());
  const std::string& raw = seen.back();
  EXPECT_TRUE(raw.starts_with("GET /hello?q=1 HTTP/1.1\r\n")) << raw;
  EXPECT_NE(raw.find("Host: 127.0.0.1:"), std::string::npos) << raw;

  auto post = viaGateway("/echo", {"--data-binary", "posted body"});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "posted body");

  auto head = viaGateway("/hello", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(app_.requests().size(), 3u);

  // The handshake the gateway saw: the id form-encoded, the bearer credential.
  auto stats = plane_.adminJson("GET", "/admin/stats");
  const auto& last = stats.at("last_request");
  EXPECT_EQ(last.at("path"), "/api/agent/tunnel?id=web+1%26x");
  auto identity = json::parse(testkit::readFile(state_));
  EXPECT_EQ(last.at("headers").at("Authorization"),
            json::value("Bearer " + std::string(identity.at("credential").as_string())));

  agent->signal(SIGINT);
  auto r = agent->wait(10s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, kBanner);  // nothing but the banner, also after the interrupt
  EXPECT_EQ(r.out, "");
}

TEST_F(Tunnel, RefusedHandshakesBackOffWithoutABanner) {
  fault(R"({"path":"/api/agent/tunnel","status":401,"times":0})");
  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput(disconnect("4s"), 20s, true)) << agent->err();
  agent->signal(SIGINT);  // during the 4-second wait
  auto r = agent->wait(5s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, disconnect("1s") + disconnect("2s") + disconnect("4s"));
}

TEST_F(Tunnel, ReconnectsAfterTheGatewayDropsTheConnection) {
  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput(kBanner, 20s, true)) << agent->err();
  auto acted = plane_.adminJson("POST", "/admin/gateway", R"({"action":"drop"})");
  EXPECT_EQ(acted.at("sessions"), 1);
  ASSERT_TRUE(agent->waitForOutput(kBanner + disconnect("1s") + kBanner, 20s, true)) << agent->err();
  EXPECT_EQ(viaGateway("/hello").body, "hello");
  agent->signal(SIGINT);
  auto r = agent->wait(10s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, kBanner + disconnect("1s") + kBanner);
}

// Under a service manager: ready at the first connection only, a status
// line per connection and per wait, and the terminal lines unchanged.
TEST_F(Tunnel, ReportsReadinessAndStatusToTheServiceManager) {
  testkit::NotifySocket notify;
  ASSERT_TRUE(notify.valid());
  auto agent = startAgent("web", {notify.env()});
  ASSERT_TRUE(agent->waitForOutput(kBanner, 20s, true)) << agent->err();
  EXPECT_EQ(notify.next(5s), "READY=1");
  EXPECT_EQ(notify.next(5s), "STATUS=connected");

  auto acted = plane_.adminJson("POST", "/admin/gateway", R"({"action":"drop"})");
  EXPECT_EQ(acted.at("sessions"), 1);
  ASSERT_TRUE(agent->waitForOutput(kBanner + disconnect("1s") + kBanner, 20s, true)) << agent->err();
  EXPECT_EQ(notify.next(5s), "STATUS=reconnecting in 1s");
  EXPECT_EQ(notify.next(5s), "STATUS=connected");  // no second READY=1

  agent->signal(SIGINT);
  auto r = agent->wait(10s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, kBanner + disconnect("1s") + kBanner);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(notify.next(200ms), std::nullopt);
}

TEST_F(Tunnel, AFifthConcurrentStreamIsClosedWithoutAnAnswer) {
  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput(kBanner, 20s, true)) << agent->err();
  std::vector<std::thread> slow;
  std::vector<testkit::CurlResult> slowResults(4);
  for (int i = 0; i < 4; ++i) slow.emplace_back([&, i] { slowResults[i] = viaGateway("/slow"); });
  for (int i = 0; i < 100 && app_.requests().size() < 4; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(app_.requests().size(), 4u);
  auto fifth = viaGateway("/hello");
  EXPECT_EQ(fifth.status, 0);      // no answer at all
  EXPECT_EQ(fifth.exitCode, 52);   // curl: empty reply from server
  for (auto& t : slow) t.join();
  for (const auto& s : slowResults) EXPECT_EQ(s.body, "hello");
  EXPECT_EQ(viaGateway("/hello").body, "hello");  // slots are free again
  EXPECT_EQ(app_.requests().size(), 5u);
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s).exitCode, 0);
}

// A CONNECT proxy on its own thread: records each request head it gets,
// then relays bytes both ways.
class ConnectProxy {
 public:
  ConnectProxy() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConnectProxy() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> heads() {
    std::promise<std::vector<std::string>> p;
    asio::post(io_, [&] { p.set_value(heads_); });
    return p.get_future().get();
  }

 private:
  using tcp = asio::ip::tcp;
  asio::awaitable<void> acceptLoop() {
    for (int i = 0; i < 100; ++i) {
      auto [ec, sock] = co_await acceptor_.async_accept(testkit::kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), testkit::kTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), testkit::kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> serve(tcp::socket client) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), testkit::kTuple);
      if (ec) co_return;
      head.append(buf, n);
    }
    heads_.push_back(head);
    std::smatch m;
    if (!std::regex_search(head, m, std::regex("^CONNECT 127\\.0\\.0\\.1:(\\d+) HTTP/1\\.1\r\n"))) co_return;
    tcp::socket upstream(io_);
    auto [cec] = co_await upstream.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(m[1]))},
        testkit::kTuple);
    if (cec) co_return;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(ok), testkit::kTuple);
    asio::co_spawn(io_, pump(upstream, client), asio::detached);
    co_await pump(client, upstream);
    // Keep the upstream socket alive until the other direction is done too.
    asio::steady_timer linger(io_, 30s);
    co_await linger.async_wait(testkit::kTuple);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

TEST_F(Tunnel, ConnectsThroughAnHttpsProxy) {
  ConnectProxy proxy;
  auto agent = startAgent("web", {"HTTPS_PROXY=http://puser:ppass@127.0.0.1:" + std::to_string(proxy.port())});
  ASSERT_TRUE(agent->waitForOutput(kBanner, 20s, true)) << agent->err();
  EXPECT_EQ(viaGateway("/hello").body, "hello");
  auto heads = proxy.heads();
  ASSERT_FALSE(heads.empty());
  const std::string& h = heads.front();
  const std::string apiHostPort = plane_.api().substr(std::string("https://").size());
  EXPECT_TRUE(h.starts_with("CONNECT " + apiHostPort + " HTTP/1.1\r\n")) << h;
  // Basic cHVzZXI6cHBhc3M= is "puser:ppass".
  EXPECT_NE(h.find("Proxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("Authorization: Bearer"), std::string::npos) << h;
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s).exitCode, 0);
}

// A hostile gateway of the test kit instead of the stand-in: it upgrades,
// sends a close frame and then keeps TCP open without a TLS close_notify.
// The agent echoes the close and ends the connection at once, so the
// session ends and the usual reconnect follows (not the keep-alive's 20 s).
TEST(TunnelAgainstAHostileGateway, AGatewayCloseEndsTheSessionAtOnce) {
  using Clock = std::chrono::steady_clock;
  testkit::TempDir home;
  asio::io_context io;
  testkit::WsGateway gateway(io, home.path());
  auto& acc = gateway.listen();
  auto log = std::make_shared<testkit::gw::Log>();
  gateway.serve(acc, log, [](testkit::gw::ServerWs& ws, testkit::gw::Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, testkit::kTuple);
    asio::steady_timer settle(ws.get_executor(), 500ms);  // the agent prints its banner
    co_await settle.async_wait(testkit::kTuple);
    co_await testkit::writeRaw(ws, std::string("\x88\x02\x03\xe8", 4));
    std::array<char, 4096> buf;
    for (int i = 0; i < 10000; ++i) {
      auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(buf), testkit::kTuple);
      if (ec) break;
    }
  }, 3);
  std::thread gatewayThread([&io] { io.run_for(60s); });
  const std::string state = (home / "device.json").string();
  {
    std::ofstream f(state);
    f << "{\n  \"server\": \"https://127.0.0.1:" << testkit::WsGateway::portOf(acc)
      << "\",\n  \"id\": \"hostile\",\n  \"credential\": \"c\",\n  \"private_key\": \""
      << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\n  \"address\": \"10.203.0.2\"\n}";
  }
  std::filesystem::permissions(state, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  testkit::LocalApp app{webAnswer};
  {
    Child agent({testkit::agentBin(), "tunnel", "-state", state, "-id", "web", "-local", app.origin()},
                {"SSL_CERT_FILE=" + gateway.trustFile(), "-SSL_CERT_DIR", "HOME=" + home.path().string(),
                 "-HTTPS_PROXY", "-https_proxy", "-NO_PROXY", "-no_proxy"});
    ASSERT_TRUE(agent.waitForOutput(kBanner, 20s, true)) << agent.err();
    const auto connected = Clock::now();
    EXPECT_TRUE(agent.waitForOutput(kBanner + disconnect("1s"), 10s, true)) << agent.err();
    EXPECT_LT(Clock::now() - connected, 5s) << "the session outlived the gateway's close";
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(10s).exitCode, 0);
  }
  io.stop();
  gatewayThread.join();
}

}  // namespace
}  // namespace quorvane
