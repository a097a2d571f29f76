// The stand-in's tunnel gateway against an agent written here from
// independent parts: Beast's WebSocket client over TLS (trusting the
// stand-in's CA) and the multiplexer's client role, answering every stream
// with a fixed HTTP answer. curl plays the public client.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "devplane/erased_layer.hpp"
#include "internal/mux/config.hpp"
#include "internal/mux/session.hpp"
#include "tests/testkit/plane.hpp"

namespace quorvane::devplane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
// The agent offers no compression; the TLS stream sits behind a
// handler-erasing layer so that its operations are compiled once.
using Ws = websocket::stream<ErasedLayer<beast::ssl_stream<beast::tcp_stream>>, false>;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::string kKey = "SZNkwSyvvkJTDnu6Un59WQScNiU8fqoSrSyi8hgTFHM=";
const std::string kAnswer = "HTTP/1.1 200 OK\r\nX-Agent: test\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

// What the test agent has seen; written on its I/O thread, read by the test.
struct Seen {
  bool connected = false;
  unsigned refusedStatus = 0;  // status of a refused handshake
  std::vector<std::string> requests;  // raw bytes read from each stream
  std::vector<std::string> writeErrors;  // why writing an answer failed
  std::vector<std::string> texts;     // text messages received
  std::vector<std::string> pings;     // ping payloads received
  unsigned closeCode = 0;             // code of the gateway's close frame
  boost::system::error_code readError;
  bool sessionEnded = false;
};

class TestAgent;

// The agent's byte stream: binary messages joined; anything else is noted
// and ends the stream.
class ClientWs final : public ByteStream {
 public:
  ClientWs(std::shared_ptr<Ws> ws, TestAgent& agent) : ws_(std::move(ws)), agent_(agent) {}
  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Result<void>> write(std::span<const std::byte> data) override {
    auto [ec, n] = co_await ws_->async_write(asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }
  void close() override { beast::get_lowest_layer(*ws_).close(); }
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  asio::any_io_executor executor() override { return ws_->get_executor(); }

 private:
  std::shared_ptr<Ws> ws_;
  TestAgent& agent_;
  beast::flat_buffer message_;
};

// Connects to the tunnel endpoint on its own thread and serves streams
// until destroyed.
class TestAgent {
 public:
  TestAgent(const testkit::Plane& s, std::string credential, std::string target,
            std::string answer = kAnswer)
      : port_(static_cast<std::uint16_t>(std::stoi(s.api().substr(s.api().rfind(':') + 1)))),
        credential_(std::move(credential)),
        target_(std::move(target)),
        answer_(std::move(answer)) {
    tls_.load_verify_file(s.ca());
    tls_.set_verify_mode(ssl::verify_peer);
    asio::co_spawn(io_, run(), asio::detached);
    thread_ = std::thread([this] { io_.run_for(120s); });
    waitFor([](const Seen& x) { return x.connected || x.refusedStatus != 0 || x.sessionEnded; });
  }

  ~TestAgent() {
    asio::post(io_, [this] {
      if (session_) session_->close();
      if (ws_) beast::get_lowest_layer(*ws_).close();
      io_.stop();
    });
    thread_.join();
  }

  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Polls until pred holds (at most 10 s); returns whether it did.
  bool waitFor(const std::function<bool(const Seen&)>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred(seen())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Sends a close frame with `code` from the agent's side.
  void closeWith(std::uint16_t code) {
    asio::post(io_, [this, code] {
      asio::co_spawn(io_, [ws = ws_, code]() -> asio::awaitable<void> {
        co_await ws->async_close(websocket::close_reason(code), kTuple);
      }, asio::detached);
    });
  }

  template <class F>
  void note(F&& f) {
    std::lock_guard lock(mu_);
    f(seen_);
  }

 private:
  asio::awaitable<void> run();
  asio::awaitable<void> answer(std::shared_ptr<mux::Stream> st);

  std::uint16_t port_;
  std::string credential_, target_, answer_;
  std::mutex mu_;
  Seen seen_;
  ssl::context tls_{ssl::context::tls_client};
  // Declared after what the coroutines use and before the objects bound
  // to it, so those go first and the frames die with the context.
  asio::io_context io_{1};
  std::shared_ptr<Ws> ws_;
  std::shared_ptr<mux::Session> session_;
  std::thread thread_;
};

asio::awaitable<Result<std::size_t>> ClientWs::readSome(std::span<std::byte> buf) {
  for (int i = 0; message_.size() == 0 && i < 1000; ++i) {
    auto [ec, n] = co_await ws_->async_read(message_, kTuple);
    if (ec) {
      agent_.note([&](Seen& x) {
        x.readError = ec;
        if (ec == websocket::error::closed) x.closeCode = ws_->reason().code;
      });
      co_return fail(ec.message());
    }
    if (!ws_->got_binary()) {
      std::string text = beast::buffers_to_string(message_.data());
      agent_.note([&](Seen& x) { x.texts.push_back(text); });
      co_return fail("text message");
    }
  }
  std::size_t n = std::min(buf.size(), message_.size());
  asio::buffer_copy(asio::buffer(buf.data(), n), message_.data());
  message_.consume(n);
  co_return n;
}

asio::awaitable<void> TestAgent::run() {
  ws_ = std::make_shared<Ws>(io_, tls_);
  auto& tcpLayer = beast::get_lowest_layer(*ws_);
  tcpLayer.expires_after(10s);
  auto [cec] = co_await tcpLayer.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), kTuple);
  ws_->next_layer().next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  auto [tec] = cec ? std::tuple{cec} : co_await ws_->next_layer().next_layer().async_handshake(ssl::stream_base::client, kTuple);
  if (cec || tec) {
    note([](Seen& x) { x.sessionEnded = true; });
    co_return;
  }
  tcpLayer.expires_never();
  ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws_->set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + credential_);
  }));
  websocket::response_type res;
  auto [hec] = co_await ws_->async_handshake(res, "127.0.0.1:" + std::to_string(port_), target_, kTuple);
  if (hec) {
    note([&](Seen& x) { x.refusedStatus = res.result_int(); });
    co_return;
  }
  ws_->read_message_max(1 << 20);
  ws_->binary(true);
  ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) note([&](Seen& x) { x.pings.emplace_back(payload); });
  });
  auto started = mux::Session::start(std::make_unique<ClientWs>(ws_, *this), mux::Role::client,
                                     mux::agentConfig());
  if (!started) co_return;
  session_ = *started;
  note([](Seen& x) { x.connected = true; });
  for (int i = 0; i < 1000; ++i) {
    auto st = co_await session_->accept();
    if (!st) break;
    asio::co_spawn(io_, answer(*st), asio::detached);
  }
  note([](Seen& x) { x.sessionEnded = true; });
}

// Reads one request (head, then a Content-Length body), notes its raw
// bytes, writes the agent's answer and closes the stream.
asio::awaitable<void> TestAgent::answer(std::shared_ptr<mux::Stream> st) {
  std::string got;
  std::array<std::byte, 4096> buf{};
  for (int i = 0; i < 1000; ++i) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      auto cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::stoul(got.substr(cl + 16));
      if (got.size() >= end + 4 + length) break;
    }
    auto n = co_await st->readSome(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  note([&](Seen& x) { x.requests.push_back(got); });
  auto written = co_await st->write(std::as_bytes(std::span(answer_)));
  if (!written) note([&](Seen& x) { x.writeErrors.push_back(written.error().message); });
  st->close();
}

// An enrolled device's credential, approved when asked.
std::string enrollDevice(const testkit::Plane& s, bool approve) {
  auto r = s.apiCall("POST", "/api/enroll", s.mintToken(),
                     R"({"endpoint":"","name":"box","public_key":")" + kKey + "\"}");
  auto dev = json::parse(r.body).as_object();
  if (approve) s.adminCall("POST", "/admin/devices/" + std::string(dev.at("id").as_string()) + "/approve");
  return std::string(dev.at("credential").as_string());
}

json::object gatewayStats(const testkit::Plane& s) { return s.stats().at("gateway").as_object(); }

// Polls the gateway counters until `key` reaches `value` (at most 10 s).
bool waitForStat(const testkit::Plane& s, const char* key, std::int64_t value) {
  for (int i = 0; i < 200; ++i) {
    if (gatewayStats(s).at(key).to_number<std::int64_t>() == value) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(GatewayTest, PublicRequestsTravelRawOverTunnelStreams) {
  testkit::Plane s;
  ASSERT_TRUE(s.ready()) << s.child().err();
  const std::string credential = enrollDevice(s, true);

  auto none = s.curl({s.publicOrigin() + "/app"});
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.body, "no tunnel session is connected\n");

  {
    TestAgent agent(s, credential, "/api/agent/tunnel?id=my+app%26x");
    ASSERT_TRUE(agent.seen().connected);
    // The handshake was recorded like any API request.
    auto last = s.stats().at("last_request").as_object();
    EXPECT_EQ(last.at("path").as_string(), "/api/agent/tunnel?id=my+app%26x");
    auto headers = last.at("headers").as_object();
    EXPECT_EQ(headers.at("Authorization").as_string(), "Bearer " + credential);
    EXPECT_EQ(headers.at("Upgrade").as_string(), "websocket");
    EXPECT_EQ(headers.at("Sec-WebSocket-Version").as_string(), "13");

    for (int i = 0; i < 2; ++i) {
      auto r = s.curl({"-X", "POST", "-H", "X-Probe: 1", "--data-binary", "ping" + std::to_string(i),
                       s.publicOrigin() + "/app/x?q=1"});
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.headers.find("X-Agent: test\r\n"), std::string::npos) << r.headers;
      EXPECT_EQ(r.body, "hello");
    }
    auto seen = agent.seen();
    ASSERT_EQ(seen.requests.size(), 2u);
    const std::string& raw = seen.requests[1];
    EXPECT_TRUE(raw.starts_with("POST /app/x?q=1 HTTP/1.1\r\n")) << raw;
    EXPECT_NE(raw.find("\r\nX-Probe: 1\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\nContent-Length: 5\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\nping1")) << raw;

    auto g = gatewayStats(s);
    EXPECT_EQ(g.at("sessions").as_int64(), 1);
    EXPECT_EQ(g.at("live").as_int64(), 1);
    EXPECT_EQ(g.at("streams").as_int64(), 2);
  }
  // The agent went away: the session ends and requests fail again.
  EXPECT_TRUE(waitForStat(s, "live", 0));
  EXPECT_EQ(s.curl({s.publicOrigin() + "/app"}).status, 502);

  // Stopping with a tunnel connected ends cleanly (and, in sanitizer
  // builds, without leaks).
  TestAgent last(s, credential, "/api/agent/tunnel?id=a");
  ASSERT_TRUE(last.seen().connected);
  s.child().signal(SIGTERM);
  auto end = s.child().wait();
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.err, "");
  EXPECT_TRUE(last.waitFor([](const Seen& x) { return x.sessionEnded; }));
}

TEST(GatewayTest, AnAnswerWhosePublicClientLeftIsResetAtOnce) {
  testkit::Plane s;
  ASSERT_TRUE(s.ready()) << s.child().err();
  const std::string credential = enrollDevice(s, true);
  // Far more than the stream's window and the sockets' buffers hold.
  const std::size_t size = 8 << 20;
  const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                          "\r\nConnection: close\r\n\r\n" + std::string(size, 'b');
  TestAgent agent(s, credential, "/api/agent/tunnel?id=a", big);
  ASSERT_TRUE(agent.seen().connected);
  // curl leaves as soon as the announced length passes its limit, with
  // most of the answer still to come.
  auto left = s.curl({"--max-filesize", "1000", s.publicOrigin() + "/big"});
  EXPECT_NE(left.exitCode, 0);
  EXPECT_TRUE(agent.waitFor([](const Seen& x) { return !x.writeErrors.empty(); }))
      << "the agent's write still waits for a reader that is gone";
  auto seen = agent.seen();
  ASSERT_EQ(seen.writeErrors.size(), 1u);
  EXPECT_EQ(seen.writeErrors[0], "connection reset");
  // The session itself goes on.
  auto whole = s.curl({s.publicOrigin() + "/again"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), size);
}

TEST(GatewayTest, HandshakeNeedsUpgradeApprovedCredentialAndId) {
  testkit::Plane s;
  ASSERT_TRUE(s.ready()) << s.child().err();
  const std::string approved = enrollDevice(s, true);
  const std::string pending = enrollDevice(s, false);
  const std::vector<std::string> upgrade{"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                         "Sec-WebSocket-Version: 13", "-H",
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  struct Case {
    const char* what;
    std::string credential, query;
    bool isUpgrade;
    int status;
    std::string body;
  } cases[] = {
      {"pending device", pending, "?id=a", true, 401, R"({"error":"device is pending approval"})"},
      {"unknown credential", std::string(43, 'A'), "?id=a", true, 401, R"({"error":"invalid credential"})"},
      {"no id", approved, "", true, 400, R"({"error":"the id query parameter is required"})"},
      {"empty id", approved, "?id=&x=1", true, 400, R"({"error":"the id query parameter is required"})"},
      {"not an upgrade", approved, "?id=a", false, 400, R"({"error":"a WebSocket upgrade is required"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-H", "Authorization: Bearer " + c.credential};
    if (c.isUpgrade) args.insert(args.end(), upgrade.begin(), upgrade.end());
    args.push_back(s.api() + "/api/agent/tunnel" + c.query);
    auto r = s.curl(args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  EXPECT_EQ(s.stats().at("requests").as_int64(), 2 + 5);  // two enrollments, five handshakes

  // A fault refuses the next handshake with its status; the one after it
  // is admitted.
  ASSERT_EQ(s.adminCall("POST", "/admin/faults", R"({"path":"/api/agent/tunnel","status":503,"body":"{}"})").status, 200);
  {
    TestAgent refused(s, approved, "/api/agent/tunnel?id=a");
    EXPECT_EQ(refused.seen().refusedStatus, 503u);
    EXPECT_FALSE(refused.seen().connected);
  }
  TestAgent admitted(s, approved, "/api/agent/tunnel?id=a");
  EXPECT_TRUE(admitted.seen().connected);
  EXPECT_EQ(gatewayStats(s).at("sessions").as_int64(), 1);
}

TEST(GatewayTest, AdminActionsReachTheAgent) {
  testkit::Plane s;
  ASSERT_TRUE(s.ready()) << s.child().err();
  const std::string credential = enrollDevice(s, true);
  struct Case {
    const char* what;
    std::string body;
    std::function<bool(const Seen&)> agentSees;
    const char* statKey;  // a gateway counter that must reach statValue, if any
    std::int64_t statValue;
  } cases[] = {
      {"ping", R"({"action":"ping","payload":"abc"})",
       [](const Seen& x) { return x.pings == std::vector<std::string>{"abc"} && !x.sessionEnded; },
       "pings_answered", 1},
      {"text", R"({"action":"text"})",
       [](const Seen& x) { return x.texts == std::vector<std::string>{"hello"}; }, nullptr, 0},
      {"close", R"({"action":"close","code":4000})",
       [](const Seen& x) { return x.closeCode == 4000 && x.readError == websocket::error::closed; },
       "last_close_code", 4000},
      // The agent refuses the message (Beast sends close code 1009); its
      // read fails with that refusal or with an error of the TLS teardown.
      // Whether the gateway reads the 1009 before its own write of the
      // message fails on the closed connection is a race, so it is not
      // checked.
      {"oversize", R"({"action":"oversize"})",
       [](const Seen& x) { return x.readError && x.closeCode == 0 && x.sessionEnded; }, nullptr, 0},
      {"drop", R"({"action":"drop"})",
       [](const Seen& x) {
         return x.readError && x.readError != websocket::error::closed && x.closeCode == 0 && x.sessionEnded;
       },
       nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The action must reach exactly this case's session.
    ASSERT_TRUE(waitForStat(s, "live", 0));
    TestAgent agent(s, credential, "/api/agent/tunnel?id=a");
    ASSERT_TRUE(agent.seen().connected);
    auto r = s.adminCall("POST", "/admin/gateway", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"sessions":1})");
    EXPECT_TRUE(agent.waitFor(c.agentSees)) << "read error: " << agent.seen().readError.message();
    if (c.statKey) {
      EXPECT_TRUE(waitForStat(s, c.statKey, c.statValue)) << json::serialize(gatewayStats(s));
    }
    if (std::string(c.what) == "ping") {
      EXPECT_EQ(gatewayStats(s).at("last_pong").as_string(), "abc");
    }
  }

  // A close frame from the agent is counted with its own code.
  ASSERT_TRUE(waitForStat(s, "live", 0));
  {
    TestAgent agent(s, credential, "/api/agent/tunnel?id=a");
    ASSERT_TRUE(agent.seen().connected);
    agent.closeWith(4321);
    EXPECT_TRUE(waitForStat(s, "last_close_code", 4321));
  }
  EXPECT_TRUE(waitForStat(s, "live", 0));
  EXPECT_EQ(gatewayStats(s).at("sessions").as_int64(), 6);
  EXPECT_EQ(s.adminCall("POST", "/admin/gateway", R"({"action":"ping"})").body, R"({"sessions":0})");

  const char* bad[] = {R"({"action":"explode"})", R"({"action":"close","code":99})",
                       R"({"action":"ping","payload":7})", "not json"};
  for (const char* b : bad) EXPECT_EQ(s.adminCall("POST", "/admin/gateway", b).status, 400) << b;

  // None of this left the stand-in in a bad state (sanitizer builds report
  // memory faults and leaks on standard error).
  s.child().signal(SIGTERM);
  auto end = s.child().wait();
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.err, "");
}

}  // namespace
}  // namespace quorvane::devplane::test
