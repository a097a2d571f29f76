// Fuzz target: the dial's handshake (the upgrade answer checks, refusals
// and redirects) over the plain-TCP dial (dialPlainChannel), then the
// channel it hands over with the frame codec.
//
// Input: a first byte of settings, then the answers of a loopback gateway
// (tests/testkit/ws_gateway, served raw over plain TCP), one per
// connection, separated by "\r\n--next--\r\n" (the last one answers every
// later connection). In an answer "$K" stands for the right
// Sec-WebSocket-Accept of that connection's request and "$H" for the
// gateway's host and port, so that redirects can come back. Inputs that
// could send the agent to another port on this machine are skipped:
// "127.0.0.1" or "%" written out, or "$H" followed by a digit. Settings: bits 0-1 how
// the gateway cuts its writes (whole, 1, 5 or 1024 bytes), bits 2-3 the
// redirects allowed (0, 1, 2, 5). The gateway ends its sending side after
// the answer, and reads what the agent sends until the agent closes.
//
// Checked: no crash, undefined behaviour or leak, and an end within a few
// seconds; no more connections than the redirects allow; every upgrade
// request is a GET with the bearer credential once, Host 127.0.0.1:port,
// version 13 and a 16-byte key. A dial that succeeds was answered, on its
// last connection, with "HTTP/1.1 101" and the right accept value; an
// answer that begins with the plain 101 answer must succeed. After
// success the bytes that followed the answer's head reach the channel's
// owner exactly (none lost, none taken by the dial), and a message the
// agent frames with the encoder and flushes reaches the gateway as one
// masked binary frame carrying exactly its bytes.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/context.hpp"
#include "internal/wsconn/frame_encoder.hpp"
#include "internal/wsconn/plain.hpp"
#include "tests/testkit/ws_accept.hpp"
#include "tests/testkit/ws_gateway.hpp"
#include "fuzz/check.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using quorvane::Context;
namespace wsconn = quorvane::wsconn;
namespace testkit = quorvane::testkit;

constexpr std::size_t kMaxInput = 65536;
constexpr std::string_view kSeparator = "\r\n--next--\r\n";
constexpr std::string_view kPlain101 =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: $K\r\n\r\n";
constexpr std::string_view kResource = "/api/agent/tunnel?id=f";
constexpr std::string_view kBearer = "Bearer fuzz";
constexpr std::string_view kMessage = "hello from the agent";

std::vector<std::string> splitAnswers(std::string_view in) {
  std::vector<std::string> out;
  for (;;) {
    const auto at = in.find(kSeparator);
    out.emplace_back(in.substr(0, at));
    if (at == std::string_view::npos) return out;
    in.remove_prefix(at + kSeparator.size());
  }
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

struct Connection {
  testkit::gw::Request request;
  std::string answer;     // as sent, placeholders filled in
  std::string fromAgent;  // what the agent sent after its request
};

struct Run {
  std::vector<std::string> answers;
  std::size_t writeChunk = kMaxInput;
  std::uint16_t port = 0;
  std::vector<Connection> connections;
  int handlersRunning = 0;
  // Agent side.
  bool agentDone = false;
  bool dialed = false;
  std::string tail;  // what the channel's owner received after the dial
  bool sent = false;
};

// One connection of the gateway, once the upgrade request is read.
asio::awaitable<void> serveGateway(std::shared_ptr<testkit::gw::RawConn> s, testkit::gw::Request req, Run& run) {
  ++run.handlersRunning;
  const std::size_t index = run.connections.size();
  run.connections.push_back({req, {}, {}});
  std::string answer = run.answers[std::min(index, run.answers.size() - 1)];
  replaceAll(answer, "$K", testkit::webSocketAccept(std::string(req[http::field::sec_websocket_key])));
  replaceAll(answer, "$H", "127.0.0.1:" + std::to_string(run.port));
  run.connections[index].answer = answer;
  for (std::size_t sent = 0; sent < answer.size();) {
    const std::size_t n = std::min(answer.size() - sent, run.writeChunk);
    if (co_await s->writeAll(asio::buffer(answer.data() + sent, n))) break;
    sent += n;
  }
  s->shutdownSend();
  std::array<char, 16384> in;
  for (int i = 0; i < 1000; ++i) {
    auto [ec, n] = co_await s->readSome(asio::buffer(in));
    run.connections[index].fromAgent.append(in.data(), n);
    if (ec) break;
  }
  --run.handlersRunning;
}

asio::awaitable<void> runAgent(Run& run, int maxRedirects) {
  Context ctx;
  wsconn::DialSettings settings;
  settings.connectTimeout = std::chrono::seconds(3);
  settings.upgradeTimeout = std::chrono::seconds(3);
  settings.refusalBodyTimeout = std::chrono::milliseconds(300);
  settings.maxRedirects = maxRedirects;
  wsconn::HeaderList headers{{"Authorization", std::string(kBearer)}};
  auto ch = co_await wsconn::dialPlainChannel(ctx, "wss://127.0.0.1:" + std::to_string(run.port) + std::string(kResource),
                                              headers, settings);
  if (ch) {
    run.dialed = true;
    wsconn::Channel& c = **ch;
    wsconn::FrameEncoder encoder;
    encoder.append(c.out(), wsconn::kOpBinary, kMessage);
    run.sent = (co_await c.sendAll()).has_value();
    // What followed the answer: what the dial left in in(), then the rest
    // until the gateway's end.
    for (std::size_t i = 0; i < 2 * kMaxInput + 10; ++i) {
      run.tail.append(c.in().data(), c.in().size());
      c.in().clear();
      if (!(co_await c.receiveMore())) break;
    }
    c.close();
  }
  run.agentDone = true;
}

// The agent's bytes after its request: exactly one masked binary frame
// with FIN set carrying kMessage.
bool isTheMessage(std::string_view b) {
  if (b.size() < 6 || static_cast<unsigned char>(b[0]) != 0x82) return false;
  const auto len = static_cast<unsigned char>(b[1]);
  if ((len & 0x80) == 0 || (len & 0x7F) != kMessage.size() || b.size() != 6 + kMessage.size()) return false;
  for (std::size_t i = 0; i < kMessage.size(); ++i) {
    if ((b[6 + i] ^ b[2 + (i & 3)]) != kMessage[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput + 1) return 0;
  // The dial honours the proxy variables: this target talks to loopback only.
  static const bool unset = [] {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
    return true;
  }();
  (void)unset;
  static constexpr std::size_t kChunks[] = {kMaxInput, 1, 5, 1024};
  static constexpr int kRedirects[] = {0, 1, 2, 5};
  Run run;
  run.writeChunk = kChunks[data[0] & 3];
  const int maxRedirects = kRedirects[(data[0] >> 2) & 3];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (input.find("127.0.0.1") != std::string_view::npos || input.find('%') != std::string_view::npos) return 0;
  for (std::size_t at = 0; (at = input.find("$H", at)) != std::string_view::npos; at += 2) {
    if (at + 2 < input.size() && input[at + 2] >= '0' && input[at + 2] <= '9') return 0;
  }
  run.answers = splitAnswers(input);
  // Byte by byte only for the first bytes: long trickles cost more than they find.
  if (run.writeChunk < 64 && input.size() > 512) run.writeChunk = 64;

  {
    asio::io_context io;
    testkit::WsGateway gateway(io, nullptr);
    tcp::acceptor& acc = gateway.listen();
    run.port = testkit::WsGateway::portOf(acc);
    // One connection more than the dial may make, so that an extra one is seen.
    gateway.serveRaw(
        acc, nullptr,
        [&run](std::shared_ptr<testkit::gw::RawConn> s, testkit::gw::Request req) {
          return serveGateway(std::move(s), std::move(req), run);
        },
        false, maxRedirects + 2);
    asio::co_spawn(io, runAgent(run, maxRedirects), asio::detached);
    // A hang is a finding; a process starved of CPU on a busy machine is
    // not: the bound is generous, and below the runner's 25 s per input.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto finished = [&run] { return run.agentDone && run.handlersRunning == 0; };
    while (!finished() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(100));
    }
    if (!finished()) {
      std::fprintf(stderr, "agent done %d, gateway handlers running %d, connections %zu\n", run.agentDone,
                   run.handlersRunning, run.connections.size());
    }
    FUZZ_CHECK(finished());
    io.poll();
  }

  FUZZ_CHECK(run.connections.size() <= static_cast<std::size_t>(maxRedirects) + 1);
  for (const auto& c : run.connections) {
    const auto& r = c.request;
    FUZZ_CHECK(r.method() == http::verb::get);
    FUZZ_CHECK(r.count(http::field::authorization) == 1 && r[http::field::authorization] == kBearer);
    FUZZ_CHECK(r[http::field::host] == "127.0.0.1:" + std::to_string(run.port));
    FUZZ_CHECK(r[http::field::sec_websocket_version] == "13");
    FUZZ_CHECK(r[http::field::sec_websocket_key].size() == 24);
  }
  if (!run.connections.empty()) FUZZ_CHECK(run.connections.front().request.target() == kResource);
  if (run.answers.front().starts_with(kPlain101)) FUZZ_CHECK(run.dialed);
  if (!run.dialed) return 0;

  FUZZ_CHECK(!run.connections.empty());
  const Connection& last = run.connections.back();
  const std::string& answer = last.answer;
  FUZZ_CHECK(answer.starts_with("HTTP/1.1 101"));
  FUZZ_CHECK(answer.find(testkit::webSocketAccept(std::string(last.request[http::field::sec_websocket_key]))) !=
             std::string::npos);
  const auto headEnd = answer.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string::npos);
  if (run.tail != answer.substr(headEnd + 4)) {
    std::fprintf(stderr, "after the answer: %zu bytes received, %zu sent\n", run.tail.size(),
                 answer.size() - headEnd - 4);
  }
  FUZZ_CHECK(run.tail == answer.substr(headEnd + 4));
  FUZZ_CHECK(run.sent);
  FUZZ_CHECK(isTheMessage(last.fromAgent));
  return 0;
}
