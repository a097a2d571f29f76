// Fuzz target: the tunnel's request reader and forwarding (tunnelStream).
//
// The input, after a first byte that picks the in-memory pipe's capacity
// (and so how the bytes are cut into reads), is what the gateway sends on
// one tunnel stream; the gateway then ends its side. The local application
// is an in-process answerer on a real loopback socket, on the same
// io_context; the request's path picks its answer (plain, chunked,
// informational first, no length, empty). Checked: the stream always ends;
// what comes back is nothing, the fixed failure answer, or one complete
// HTTP answer with "Connection: close" and nothing after it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/testkit/pipe_stream.hpp"
#include "internal/httpx/local_transport.hpp"
#include "internal/tunnel/local_target.hpp"
#include "internal/tunnel/tunnel_stream.hpp"
#include "fuzz/check.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using quorvane::ByteStream;
using quorvane::Clock;
using quorvane::Result;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kFailure =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n"
    "Local application request failed";

// The agent's end of the stream as it looks once the gateway has sent
// `limit` bytes and ended its side: reads end after them, writes go on.
class HalfClosed final : public ByteStream {
 public:
  HalfClosed(ByteStream& inner, std::size_t limit) : inner_(inner), left_(limit) {}
  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) override {
    if (left_ == 0 || buf.empty()) co_return std::size_t{0};
    auto n = co_await inner_.readSome(buf.first(std::min(buf.size(), left_)));
    if (n) left_ -= *n;
    co_return n;
  }
  asio::awaitable<Result<void>> write(std::span<const std::byte> data) override {
    co_return co_await inner_.write(data);
  }
  void close() override { inner_.close(); }
  void abort() override { inner_.abort(); }
  void setReadDeadline(Clock::time_point t) override { inner_.setReadDeadline(t); }
  void setWriteDeadline(Clock::time_point t) override { inner_.setWriteDeadline(t); }
  asio::any_io_executor executor() override { return inner_.executor(); }

 private:
  ByteStream& inner_;
  std::size_t left_;
};

std::string answerFor(const http::request<http::string_body>& req) {
  const std::string_view target(req.target().data(), req.target().size());
  if (target.starts_with("/chunked"))
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-App: 1\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  if (target.starts_with("/info"))
    return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
  if (target.starts_with("/eof")) return "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nuntil the end";
  if (target.starts_with("/empty")) return "HTTP/1.1 204 No Content\r\nKeep-Alive: 1\r\n\r\n";
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(req.body().size()) +
         "\r\nConnection: keep-alive\r\nX-Method: " + std::string(req.method_string()) + "\r\n\r\n" +
         req.body();
}

// Answers one connection: reads a request, answers it, waits for the
// client to close and closes.
asio::awaitable<void> answer(tcp::socket sock) {
  boost::beast::flat_buffer buf;
  http::request_parser<http::string_body> p;
  p.body_limit(4u << 20);
  p.header_limit(1u << 20);
  auto [ec, n] = co_await http::async_read(sock, buf, p, kTuple);
  if (ec) co_return;
  const std::string text = answerFor(p.get());
  co_await asio::async_write(sock, asio::buffer(text), kTuple);
  if (p.get().target().starts_with("/eof")) co_return;  // closing ends the body
  std::array<char, 4096> sink;
  for (int i = 0; i < 1000; ++i) {
    auto [rec, rn] = co_await sock.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), answer(std::move(sock)), asio::detached);
  }
}

// Whether `bytes` is one complete answer with "Connection: close".
bool wellFormed(std::string_view bytes, bool skipBody) {
  http::response_parser<http::string_body> p;
  p.body_limit(16u << 20);
  p.skip(skipBody);
  p.eager(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size()) {
    std::size_t n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec) return false;
    used += n;
    if (p.is_done()) break;
    if (n == 0) break;
  }
  if (!p.is_done()) {
    p.put_eof(ec);
    if (ec || !p.is_done()) return false;
  }
  if (used != bytes.size()) return false;
  const auto& m = p.get();
  return m[http::field::connection] == "close" && (m.version() == 10 || m.version() == 11);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  static constexpr std::size_t kCapacities[] = {7, 64, 1000, 65536};
  const std::size_t capacity = kCapacities[data[0] & 3];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(acc.local_endpoint().port());
  auto target = quorvane::tunnel::localTarget("http://127.0.0.1:" + port);
  FUZZ_CHECK(target.has_value());
  quorvane::httpx::LocalTransportSettings settings;
  settings.maxIdle = 0;
  settings.connectTimeout = std::chrono::seconds(2);
  settings.headTimeout = std::chrono::seconds(2);
  auto transport = quorvane::httpx::LocalTransport::create(io.get_executor(), false, target->dialAddress,
                                                           target->serverName, settings);
  FUZZ_CHECK(transport.has_value());

  auto [gateway, agent] = quorvane::testkit::makePipe(io.get_executor(), capacity);
  HalfClosed agentView(*agent, input.size());
  bool served = false, written = false, readDone = false;
  std::string got;

  asio::co_spawn(io, acceptLoop(acc), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await quorvane::tunnel::tunnelStream(Clock::now() + std::chrono::seconds(3), agentView, *target,
                                            **transport, std::chrono::seconds(3));
    served = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await gateway->write(std::as_bytes(std::span<const char>(input.data(), input.size())));
    written = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::array<std::byte, 65536> buf;
    for (int i = 0; i < 100000; ++i) {
      auto n = co_await gateway->readSome(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    readDone = true;
    // The stream has ended: stop the application and let its connections
    // wind down.
    boost::system::error_code ignored;
    acc.close(ignored);
  }, asio::detached);

  io.run_for(std::chrono::seconds(10));
  // The stream always ends, well within its time-outs.
  FUZZ_CHECK(served && readDone);
  (void)written;  // the gateway's write may fail once the agent closed

  if (got.empty() || got == kFailure) return 0;
  FUZZ_CHECK(wellFormed(got, false) || wellFormed(got, true));
  return 0;
}
