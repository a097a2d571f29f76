// Fuzz target: the tunnel session's loop (runSessionLoop) fed arbitrary
// bytes as the gateway's side of its connection.
//
// The loop runs over a plain channel (a wsconn::Channel without TLS) on a
// loopback TCP connection whose other end plays the gateway: it writes the
// input's bytes (after a first byte of settings) as they are, WebSocket
// frames carrying multiplexer frames or anything else, and reads every byte
// the agent sends until the agent ends the connection. Behind the agent's
// transport is an in-process application on loopback (the request's path
// picks its answer) or a port that refuses connections.
//
// The first byte: bits 0-1 how the gateway cuts its writes (whole, 1 byte,
// 7 bytes, 1 KiB); bit 2 a refused port instead of the application; bit 3
// the gateway keeps its sending side open after the input (else it ends it
// at once, as a broken connection does); bit 4 the agent context ends right
// after the input was written; bit 5 the first 64 bytes arrive with the
// channel, as bytes that followed the upgrade answer do.
//
// Short limits (keep-alive, stream limit, close waits) bound every input.
// Checked: no crash, undefined behaviour or leak; the session ends and the
// agent ends the connection within a few seconds; what the agent sent is
// whole masked frames, except for a last one cut off by the connection's
// end: only binary messages, pongs and at most one close frame, last; each
// multiplexer write is a binary message of its own: a 12-byte header
// (version 0, a known type) and, for a data frame with a payload, that
// payload, exactly its length, as the very next message.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/httpx/local_transport.hpp"
#include "internal/tunnel/local_target.hpp"
#include "internal/tunnel/session.hpp"
#include "internal/tunnel/session_loop.hpp"
#include "internal/wsconn/channel.hpp"
#include "fuzz/check.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace tunnel = quorvane::tunnel;
namespace wsconn = quorvane::wsconn;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxInput = 65536;

// ---------------------------------------------------------------------------
// The local application: one request per connection, answered by its path.

std::string answerFor(const http::request<http::string_body>& req) {
  const std::string_view target(req.target().data(), req.target().size());
  // Larger than a stream's first send window: it needs credit.
  if (target.starts_with("/big"))
    return "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b');
  if (target.starts_with("/chunked"))
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  if (target.starts_with("/eof")) return "HTTP/1.0 200 OK\r\n\r\nuntil the end";
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(req.body().size()) + "\r\n\r\n" + req.body();
}

asio::awaitable<void> answer(tcp::socket sock) {
  boost::beast::flat_buffer buf;
  http::request_parser<http::string_body> p;
  p.body_limit(4u << 20);
  auto [ec, n] = co_await http::async_read(sock, buf, p, kTuple);
  if (ec) co_return;
  const std::string text = answerFor(p.get());
  co_await asio::async_write(sock, asio::buffer(text), kTuple);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
  for (int i = 0; i < 1000; ++i) {
    auto [ec, sock] = co_await acc.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), answer(std::move(sock)), asio::detached);
  }
}

// ---------------------------------------------------------------------------
// What the agent sent.

std::uint64_t bigEndian(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Checks the agent's frames in `in` (see the top of the file).
void checkAgentBytes(std::string_view in) {
  std::size_t pos = 0;
  bool closed = false;
  std::optional<std::uint64_t> payloadDue;  // a data frame's payload message comes next
  while (pos < in.size()) {
    const std::string_view rest = in.substr(pos);
    if (rest.size() < 2) return;  // cut off by the connection's end
    const auto b0 = static_cast<unsigned char>(rest[0]);
    const auto b1 = static_cast<unsigned char>(rest[1]);
    FUZZ_CHECK((b0 & 0xF0) == 0x80);  // final, no reserved bits
    FUZZ_CHECK((b1 & 0x80) != 0);     // masked
    const unsigned len7 = b1 & 0x7F;
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t head = 2 + extra + 4;
    if (rest.size() < head) return;
    const std::uint64_t len = extra ? bigEndian(rest.substr(2, extra)) : len7;
    if (rest.size() - head < len) return;
    std::string payload(rest.substr(head, len));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= rest[2 + extra + (i & 3)];
    const unsigned op = b0 & 0x0F;
    FUZZ_CHECK(!closed);  // nothing after the close frame
    FUZZ_CHECK(op == 0x2 || op == 0x8 || op == 0xA);
    if (payloadDue) {
      FUZZ_CHECK(op == 0x2 && payload.size() == *payloadDue);
      payloadDue.reset();
    } else if (op == 0x8) {
      closed = true;
      FUZZ_CHECK(payload.size() != 1);
    } else if (op == 0xA) {
      FUZZ_CHECK(payload.size() <= 125);
    } else {
      FUZZ_CHECK(payload.size() == 12);
      FUZZ_CHECK(payload[0] == 0);
      const auto type = static_cast<unsigned char>(payload[1]);
      FUZZ_CHECK(type <= 3);
      const std::uint64_t frameLength = bigEndian(std::string_view(payload).substr(8, 4));
      if (type == 0 && frameLength > 0) payloadDue = frameLength;
    }
    pos += head + len;
  }
}

struct Run {
  std::string input;
  std::size_t chunk = kMaxInput;
  bool keepOpen = false;
  bool interrupt = false;
  std::optional<quorvane::Error> ended;
  bool gatewayDone = false;
  std::string fromAgent;

  bool finished() const { return ended.has_value() && gatewayDone; }
};

asio::awaitable<void> runLoop(std::shared_ptr<tunnel::Agent> agent, std::unique_ptr<wsconn::Channel> channel,
                              const tunnel::SessionSettings& settings, Run& run) {
  run.ended = co_await tunnel::runSessionLoop(std::move(agent), std::move(channel), settings);
}

// The gateway's end: writes the input, then reads until the agent ends.
void serveGateway(tcp::socket& sock, const std::shared_ptr<tunnel::Agent>& agent, Run& run) {
  asio::co_spawn(sock.get_executor(), [&sock, agent, &run]() -> asio::awaitable<void> {
    std::size_t sent = 0;
    while (sent < run.input.size()) {
      const std::size_t n = std::min(run.input.size() - sent, run.chunk);
      auto [ec, w] = co_await asio::async_write(sock, asio::buffer(run.input.data() + sent, n), kTuple);
      if (ec) break;
      sent += n;
    }
    if (!run.keepOpen) {
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
    }
    if (run.interrupt) agent->context.cancel();
  }, asio::detached);
  asio::co_spawn(sock.get_executor(), [&sock, &run]() -> asio::awaitable<void> {
    std::array<char, 65536> buf;
    for (int i = 0; i < 100000; ++i) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      run.fromAgent.append(buf.data(), n);
      if (ec) break;
    }
    boost::system::error_code ignored;
    sock.close(ignored);
    run.gatewayDone = true;
  }, asio::detached);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput + 1) return 0;
  static constexpr std::size_t kChunks[] = {kMaxInput, 1, 7, 1024};
  Run run;
  run.input.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  run.chunk = kChunks[data[0] & 3];
  // Byte by byte only for short inputs: thousands of writes per input
  // would cost more than they find.
  if (run.chunk < 64 && run.input.size() > 512) run.chunk = 64;
  const bool refused = (data[0] & 0x04) != 0;
  run.keepOpen = (data[0] & 0x08) != 0;
  run.interrupt = (data[0] & 0x10) != 0;
  const bool withChannel = (data[0] & 0x20) != 0;

  {
    asio::io_context io;
    const auto loopback = asio::ip::address_v4::loopback();
    tcp::acceptor app(io, tcp::endpoint(loopback, 0));
    const auto appPort = app.local_endpoint().port();
    if (refused) app.close();  // nothing listens there any more
    else asio::co_spawn(io, acceptLoop(app), asio::detached);

    auto agent = std::make_shared<tunnel::Agent>();
    auto target = tunnel::localTarget("http://127.0.0.1:" + std::to_string(appPort));
    FUZZ_CHECK(target.has_value());
    agent->target = *target;
    quorvane::httpx::LocalTransportSettings ts;
    ts.connectTimeout = 1s;
    ts.headTimeout = 1s;
    auto transport = quorvane::httpx::LocalTransport::create(io.get_executor(), false, target->dialAddress,
                                                             target->serverName, ts);
    FUZZ_CHECK(transport.has_value());
    agent->transport = std::move(*transport);

    // The connection: the agent's end as a plain channel, the gateway's raw.
    tcp::acceptor gw(io, tcp::endpoint(loopback, 0));
    tcp::socket agentSock(io), gatewaySock(io);
    agentSock.connect(gw.local_endpoint());
    gw.accept(gatewaySock);
    gatewaySock.set_option(tcp::no_delay(true));
    auto channel = std::make_unique<wsconn::Channel>(std::move(agentSock), nullptr);
    if (withChannel) {
      const std::size_t early = std::min<std::size_t>(64, run.input.size());
      channel->in().append(run.input.data(), early);
      run.input.erase(0, early);
    }

    tunnel::SessionSettings settings;
    settings.dial.closeWriteTimeout = 100ms;
    settings.dial.closeWaitTimeout = 100ms;
    // A gateway that keeps its side open never answers the keep-alive
    // (the ping ids are the agent's): the session ends about 300 ms in,
    // after the streams' limit.
    settings.mux.keepAliveInterval = 150ms;
    settings.mux.connectionWriteTimeout = 150ms;
    settings.mux.streamCloseTimeout = 100ms;
    settings.streamLimit = 120ms;

    serveGateway(gatewaySock, agent, run);
    asio::co_spawn(io, runLoop(agent, std::move(channel), settings, run), asio::detached);

    // A hang is a finding; a process starved of CPU on a busy machine is
    // not: an input takes well under a second alone, and the bound stays
    // below the runner's 25-second limit per input.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!run.finished() && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    if (!run.finished()) {
      std::fprintf(stderr, "session ended %d, gateway done %d, %zu bytes from the agent\n",
                   run.ended.has_value(), run.gatewayDone, run.fromAgent.size());
    }
    FUZZ_CHECK(run.finished());
    FUZZ_CHECK(!run.ended->message.empty());
    // The application's connections and the transport's wind down.
    boost::system::error_code ignored;
    app.close(ignored);
    io.poll();
  }
  checkAgentBytes(run.fromAgent);
  return 0;
}
