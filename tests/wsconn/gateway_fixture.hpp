// The WebSocket carriage tests' shared fixture: a loopback TLS gateway
// (testkit::WsGateway) on a private io_context, the dial settings that
// trust it, and small helpers to send and receive messages over a dialled
// channel with the frame codec. Included by the test files of this folder
// only; everything lives in an unnamed namespace, one copy per test
// program unit.
#pragma once

#include "internal/wsconn/frame_decoder.hpp"
#include "internal/wsconn/frame_encoder.hpp"
#include "internal/wsconn/dial.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
#include "internal/base/deadline.hpp"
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

inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

class WsGatewayFixture : public ::testing::Test {
 protected:
  WsGatewayFixture() { env_.clearProxies(); }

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

  // Dials u with the bearer credential "Bearer sekrit".
  asio::awaitable<Result<std::unique_ptr<Channel>>> open(const std::string& u, DialSettings st) {
    HeaderList headers;
    headers.emplace_back("Authorization", "Bearer sekrit");
    co_return co_await dialChannel(ctx_, u, std::move(headers), st);
  }

  testkit::EnvGuard env_;
  testkit::TempDir dir_;
  Context ctx_;  // outlives every dial, also those of an unfinished body
  asio::io_context io_;
  testkit::WsGateway gateway_{io_, dir_.path()};
};

// Sends one message of opcode `op` per entry of `messages` over ch: all
// framed into the channel's queue first, then flushed together.
inline asio::awaitable<Result<void>> sendMessages(Channel& ch, const std::vector<std::string>& messages,
                                                  unsigned op = kOpBinary) {
  FrameEncoder encoder;
  for (const auto& m : messages) encoder.append(ch.out(), op, m);
  co_return co_await ch.sendAll();
}

// What the gateway sent, decoded: "<payload>" per binary message,
// "ping:<payload>", "close:<code or ->", "violation:<code>"; ends at a
// close frame, a violation, the end of the connection (error kind
// endOfData) or a failure.
struct Received {
  std::vector<std::string> items;
  std::optional<Error> end;
};

inline asio::awaitable<Received> receiveUntilEnd(Channel& ch) {
  using Kind = FrameDecoder::Item::Kind;
  Received r;
  FrameDecoder decoder;
  std::string message;
  for (int round = 0; round < 10000; ++round) {
    Buffer& in = ch.in();
    while (in.size() > 0) {
      std::size_t used = 0;
      const FrameDecoder::Item item = decoder.next(in.data(), in.size(), used);
      bool stop = false;
      switch (item.kind) {
        case Kind::needMore:
          break;
        case Kind::data:
          message.append(item.bytes);
          if (item.messageEnd) r.items.push_back(std::exchange(message, {}));
          break;
        case Kind::ping:
          r.items.push_back("ping:" + std::string(item.bytes));
          break;
        case Kind::close:
          r.items.push_back("close:" + (item.code ? std::to_string(*item.code) : std::string("-")));
          stop = true;
          break;
        case Kind::violation:
          r.items.push_back("violation:" + std::to_string(item.code.value_or(0)));
          stop = true;
          break;
      }
      in.consume(used);
      if (stop) co_return r;
      if (item.kind == Kind::needMore) break;
    }
    auto more = co_await ch.receiveMore();
    if (!more) {
      r.end = more.error();
      co_return r;
    }
  }
  r.end = Error{"the test's read loop ran out of rounds"};
  co_return r;
}

}  // namespace
}  // namespace quorvane::wsconn
