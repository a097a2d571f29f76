// The WebSocket carriage tests' shared fixture: a loopback TLS gateway
// (testkit::WsGateway) on a private io_context, the dial settings that
// trust it, and small helpers. Included by the test files of this
// folder only; everything lives in an unnamed namespace, one copy per
// test program unit.
#pragma once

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
#include "tests/testkit/env_guard.hpp"

namespace quorvane::wsconn {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Request = testkit::gw::Request;
using ServerWs = testkit::gw::ServerWs;
using Handler = testkit::gw::Handler;
using Log = testkit::gw::Log;
using Peer = testkit::gw::Peer;
using testkit::readUntilEnd;
using testkit::switchAnswer;
using testkit::writeRaw;

inline std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

inline std::string text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

class WsConn : public ::testing::Test {
 protected:
  WsConn() { env_.clearProxies(); }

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

  testkit::EnvGuard env_;
  testkit::TempDir dir_;
  Context ctx_;  // outlives every connection, also those of an unfinished body
  asio::io_context io_;
  testkit::WsGateway gateway_{io_, dir_.path()};
};

// Reads from c until `want` bytes, an error or end of data.
inline asio::awaitable<Result<std::string>> readBytes(Connection& c, std::size_t want) {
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

inline std::optional<websocket::close_reason> WsConn::closeAnswering(const std::string& frames,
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

}  // namespace
}  // namespace quorvane::wsconn
