// Forwarding cost of one tunnel stream. A small HTTP application runs on
// 127.0.0.1; the same requests go (a) directly to it through the local
// transport and (b) through tunnelStream over an in-memory stream, which
// adds reading the request from the stream and writing the answer back.
// Prints requests per second for small requests, MB/s for 8 MiB answers,
// both as a ratio to direct access, the number of connections the
// application saw for sequential requests, and the peak memory growth while
// four 8 MiB answers are in flight.
//
// It also prints the cost of each sequential phase per request: process CPU
// time (CLOCK_PROCESS_CPUTIME_ID over the phase, divided by its requests)
// and allocations (operator new calls, counted by the replacement below).
// Both count the whole process: the application, the gateway's end of the
// in-memory stream and the event loop as well as the forwarding itself, so
// the direct phase is the baseline to subtract. Under callgrind each phase's
// instructions land in a dump of their own ("phase-tunnel-small" and so on):
//   valgrind --tool=callgrind --dump-before=none tunnel_forward 200 2
//   callgrind_annotate callgrind.out.PID.N | head   (Ir / requests)
// Asio's own recycled handler memory comes from aligned_alloc and is not
// counted.
//
// Usage: tunnel_forward [small-requests] [big-requests]
#include <sys/resource.h>
#include <time.h>
#include <valgrind/callgrind.h>

#include <atomic>
#include <cstdint>
#include <new>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/tunnel/tunnel_stream.hpp"
#include "tests/testkit/pipe_stream.hpp"

// Counts every allocation through operator new in this process. Kept out
// of line so that the compiler never pairs an inlined new with free().
std::atomic<std::uint64_t> gAllocations{0};

[[gnu::noinline]] void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using quorvane::Clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kSmall = "hello, world\n";
const std::string kBig(quorvane::tunnel::kAnswerBodyLimit, 'x');

struct Application {
  tcp::acceptor acceptor;
  int connections = 0;

  explicit Application(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<void> serve(tcp::socket sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(sock, buf, req, kTuple);
      if (ec) co_return;
      const std::string& body = req.target() == "/big" ? kBig : kSmall;
      http::response<http::span_body<const char>> res(http::status::ok, 11);
      res.set(http::field::content_type, "text/plain");
      res.body() = std::span<const char>(body.data(), body.size());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(sock, res, kTuple);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> run() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++connections;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }
};

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One request through tunnelStream; returns the answer's size in bytes.
asio::awaitable<std::size_t> viaTunnel(const quorvane::tunnel::LocalTarget& target,
                                       quorvane::httpx::LocalTransport& transport,
                                       const std::string& request) {
  auto ex = co_await asio::this_coro::executor;
  auto [gateway, agent] = quorvane::testkit::makePipe(ex);
  bool served = false;
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    co_await quorvane::tunnel::tunnelStream(Clock::now() + std::chrono::seconds(25), *agent, target,
                                    transport);
    served = true;
  }, asio::detached);
  (void)co_await gateway->write(std::as_bytes(std::span<const char>(request.data(), request.size())));
  std::size_t total = 0;
  std::array<std::byte, 65536> buf;
  for (;;) {
    auto n = co_await gateway->readSome(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  asio::steady_timer wait(ex);
  while (!served) {
    wait.expires_after(std::chrono::microseconds(10));
    co_await wait.async_wait(kTuple);
  }
  co_return total;
}

asio::awaitable<std::size_t> direct(quorvane::httpx::LocalTransport& transport,
                                    const std::string& target, const std::string& host) {
  quorvane::httpx::Request req;
  req.method = "GET";
  req.target = target;
  req.host = host;
  auto r = co_await transport.roundTrip(req, Clock::now() + std::chrono::seconds(25),
                                        quorvane::tunnel::kAnswerBodyLimit);
  if (!r) {
    std::fprintf(stderr, "direct request failed: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  co_return r->body.size();
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU time and allocations of one sequential phase; under callgrind the
// phase's instructions go to a dump named after it.
struct Phase {
  const char* name;
  double cpu0 = processCpuSeconds();
  std::uint64_t allocs0 = gAllocations.load();
  double cpu = 0;
  std::uint64_t allocs = 0;

  explicit Phase(const char* n) : name(n) { CALLGRIND_ZERO_STATS; }
  void end() {
    CALLGRIND_DUMP_STATS_AT(name);
    cpu = processCpuSeconds() - cpu0;
    allocs = gAllocations.load() - allocs0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int smallCount = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int bigCount = argc > 2 ? std::atoi(argv[2]) : 40;
  asio::io_context io;
  Application app(io);
  asio::co_spawn(io, app.run(), asio::detached);
  auto target = quorvane::tunnel::localTarget("http://127.0.0.1:" + std::to_string(app.acceptor.local_endpoint().port()));
  auto transport = quorvane::httpx::LocalTransport::create(io.get_executor(), false,
                                                           target->dialAddress, target->serverName);
  if (!target || !transport) return 1;
  auto& tr = **transport;
  const std::string smallReq = "GET /small HTTP/1.1\r\nHost: public.example\r\nAccept: */*\r\n\r\n";
  const std::string bigReq = "GET /big HTTP/1.1\r\nHost: public.example\r\nAccept: */*\r\n\r\n";

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Warm-up, then sequential small requests: direct, then tunnelled.
    co_await direct(tr, "/small", target->host);
    auto t0 = Clock::now();
    Phase directSmallPhase("phase-direct-small");
    for (int i = 0; i < smallCount; ++i) co_await direct(tr, "/small", target->host);
    directSmallPhase.end();
    double directSmall = smallCount / seconds(t0);
    tr.closeIdle();  // the tunnelled requests start without a pooled connection
    int connectionsBefore = app.connections;
    t0 = Clock::now();
    Phase tunnelSmallPhase("phase-tunnel-small");
    for (int i = 0; i < smallCount; ++i) co_await viaTunnel(*target, tr, smallReq);
    tunnelSmallPhase.end();
    double tunnelSmall = smallCount / seconds(t0);
    int tunnelConnections = app.connections - connectionsBefore;

    // Four 8 MiB answers in flight at once.
    long rssBefore = maxRssKiB();
    int done = 0;
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await viaTunnel(*target, tr, bigReq);
        ++done;
      }, asio::detached);
    }
    asio::steady_timer wait(io);
    while (done < 4) {
      wait.expires_after(std::chrono::milliseconds(1));
      co_await wait.async_wait(kTuple);
    }
    long rssFour = maxRssKiB();

    // Sequential 8 MiB answers.
    t0 = Clock::now();
    std::size_t bytes = 0;
    Phase directBigPhase("phase-direct-big");
    for (int i = 0; i < bigCount; ++i) bytes += co_await direct(tr, "/big", target->host);
    directBigPhase.end();
    double directBig = bytes / seconds(t0) / 1e6;
    t0 = Clock::now();
    bytes = 0;
    Phase tunnelBigPhase("phase-tunnel-big");
    for (int i = 0; i < bigCount; ++i) bytes += co_await viaTunnel(*target, tr, bigReq);
    tunnelBigPhase.end();
    double tunnelBig = bytes / seconds(t0) / 1e6;

    std::printf("small requests (%d sequential)\n", smallCount);
    std::printf("  direct      %10.0f req/s\n", directSmall);
    std::printf("  tunnelled   %10.0f req/s   ratio %.2f\n", tunnelSmall, tunnelSmall / directSmall);
    std::printf("8 MiB answers (%d sequential)\n", bigCount);
    std::printf("  direct      %10.1f MB/s\n", directBig);
    std::printf("  tunnelled   %10.1f MB/s    ratio %.2f\n", tunnelBig, tunnelBig / directBig);
    std::printf("connections the application saw for %d sequential tunnelled requests: %d\n",
                smallCount, tunnelConnections);
    std::printf("process CPU and allocations per request (application and event loop included)\n");
    for (const Phase* ph : {&directSmallPhase, &tunnelSmallPhase}) {
      std::printf("  %-20s %8.1f us CPU   %7.1f allocations\n", ph->name,
                  ph->cpu / smallCount * 1e6, static_cast<double>(ph->allocs) / smallCount);
    }
    for (const Phase* ph : {&directBigPhase, &tunnelBigPhase}) {
      std::printf("  %-20s %8.2f ms CPU   %7.1f allocations\n", ph->name,
                  ph->cpu / bigCount * 1e3, static_cast<double>(ph->allocs) / bigCount);
    }
    std::printf("peak memory growth with four 8 MiB answers in flight: %.1f MiB (peak RSS %.1f MiB)\n",
                (rssFour - rssBefore) / 1024.0, rssFour / 1024.0);
    io.stop();
  }, asio::detached);
  io.run();
  return 0;
}
