// Multiplexer throughput over loopback TCP, measured in the same run as a
// raw socket copy of the same bytes on the same single-threaded io_context.
//
//   mux_throughput [MiB] [raw|1|4|small]   (default 512 MiB per bulk run;
//                                            a second argument runs one case
//                                            alone, for profiling)
//
// Both sockets run with TCP_NODELAY, as a carriage under the multiplexer
// should. Prints, per run: MB/s, the ratio to the raw copy, CPU time per GB moved;
// and the small-frame rate (64-byte writes, one data frame each) with the
// process CPU time (user and system, both ends) per 64-byte frame.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/socket_stream.hpp"
#include "internal/mux/session.hpp"

namespace {

using namespace quorvane;
using mux::Role;
using mux::Session;

// CPU time of the whole process (both ends of the session, user and kernel).
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
  double seconds = 0;
  double cpu = 0;
  std::size_t bytes = 0;
  std::size_t frames = 0;
  bool ok = false;
};

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> tcpPair(asio::io_context& io) {
  namespace ip = asio::ip;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  // The multiplexer writes a frame's header and payload separately; without
  // this the payload's last partial segment waits for a delayed ACK.
  a.set_option(ip::tcp::no_delay(true));
  b.set_option(ip::tcp::no_delay(true));
  return {std::make_unique<SocketStream>(std::move(a)), std::make_unique<SocketStream>(std::move(b))};
}

asio::awaitable<bool> sendAll(ByteStream& out, std::size_t total, std::size_t chunk) {
  std::vector<std::byte> buf(chunk, std::byte{0x5a});
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min(chunk, total - sent);
    if (!co_await out.write(std::span(buf).first(n))) co_return false;
    sent += n;
  }
  out.close();
  co_return true;
}

asio::awaitable<std::size_t> receiveAll(ByteStream& in) {
  std::vector<std::byte> buf(256 * 1024);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await in.readSome(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  co_return got;
}

Figures rawCopy(std::size_t total) {
  asio::io_context io;
  auto [a, b] = tcpPair(io);
  Figures f;
  std::size_t got = 0;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await sendAll(*a, total, 256 * 1024); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await receiveAll(*b); }, asio::detached);
  io.run();
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.cpu = cpuSeconds() - c0;
  f.bytes = got;
  f.ok = got == total;
  return f;
}

// The server side opens `streams` streams and writes total/streams bytes on
// each in writes of `chunk` bytes; the client (the agent's settings)
// accepts and reads them.
Figures muxRun(std::size_t total, int streams, std::size_t chunk) {
  asio::io_context io;
  auto [a, b] = tcpPair(io);
  auto serverConfig = mux::protocolDefaults();
  serverConfig.logSink = [](std::string_view) {};
  auto client = Session::start(std::move(a), Role::client, mux::agentConfig());
  auto server = Session::start(std::move(b), Role::server, serverConfig);
  Figures f;
  if (!client || !server) return f;
  std::size_t got = 0;
  int readersLeft = streams, writersLeft = streams;
  bool writesOk = true;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  asio::co_spawn(io, [&, c = *client]() -> asio::awaitable<void> {
    for (int i = 0; i < streams; ++i) {
      auto st = co_await c->accept();
      if (!st) break;
      asio::co_spawn(io, [&, st = *st]() -> asio::awaitable<void> {
        got += co_await receiveAll(*st);
        st->close();
        --readersLeft;
      }, asio::detached);
    }
  }, asio::detached);
  asio::co_spawn(io, [&, s = *server]() -> asio::awaitable<void> {
    for (int i = 0; i < streams; ++i) {
      auto st = co_await s->open();
      if (!st) {
        writesOk = false;
        --writersLeft;
        continue;
      }
      asio::co_spawn(io, [&, st = *st]() -> asio::awaitable<void> {
        writesOk = (co_await sendAll(*st, total / streams, chunk)) && writesOk;
        --writersLeft;
      }, asio::detached);
    }
    asio::steady_timer t(io);
    while (readersLeft > 0 || writersLeft > 0) {
      t.expires_after(std::chrono::milliseconds(1));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpu = cpuSeconds() - c0;
    s->close();
    co_await s->finished();
    co_await (*client)->finished();
  }, asio::detached);
  io.run();
  f.bytes = got;
  f.frames = (total / streams + chunk - 1) / chunk * streams;
  f.ok = writesOk && got == total / streams * streams;
  return f;
}

void print(const char* name, const Figures& f, const Figures* raw) {
  double mbps = f.bytes / 1e6 / f.seconds;
  std::printf("%-28s %9.1f MB/s", name, mbps);
  if (raw) std::printf("  %5.2fx raw", mbps / (raw->bytes / 1e6 / raw->seconds));
  std::printf("  %6.2f CPU s/GB", f.cpu / (f.bytes / 1e9));
  if (!f.ok) std::printf("  (INCOMPLETE: %zu bytes)", f.bytes);
  std::printf("\n");
}

void printSmall(const Figures& f) {
  std::printf("%-28s %9.0f frames/s  (%zu frames of 64 bytes, %.2f s)%s\n", "mux, small frames",
              f.frames / f.seconds, f.frames, f.seconds, f.ok ? "" : "  (INCOMPLETE)");
  std::printf("%-28s %9.2f us  (process CPU, both ends)\n", "CPU time per 64-byte frame",
              f.cpu / static_cast<double>(f.frames) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  if (mib == 0) mib = 512;
  const std::size_t total = mib << 20;
  if (argc > 2) {
    std::string only = argv[2];
    Figures f;
    if (only == "raw") f = rawCopy(total);
    else if (only == "1") f = muxRun(total, 1, 256 * 1024);
    else if (only == "4") f = muxRun(total, 4, 256 * 1024);
    else if (only == "small") f = muxRun(std::min<std::size_t>(total, 8u << 20), 1, 64);
    else return 2;
    if (only == "small") {
      printSmall(f);
    } else {
      print(argv[2], f, nullptr);
    }
    return f.ok ? 0 : 1;
  }
  std::printf("loopback TCP, one thread, %zu MiB per bulk run\n", mib);
  Figures raw = rawCopy(total);
  print("raw socket copy", raw, nullptr);
  Figures one = muxRun(total, 1, 256 * 1024);
  print("mux, 1 stream", one, &raw);
  Figures four = muxRun(total, 4, 256 * 1024);
  print("mux, 4 streams", four, &raw);
  const std::size_t smallTotal = std::min<std::size_t>(total, 8u << 20);
  Figures small = muxRun(smallTotal, 1, 64);
  printSmall(small);
  return raw.ok && one.ok && four.ok && small.ok ? 0 : 1;
}
