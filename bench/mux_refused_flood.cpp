// Memory of an agent-role session under a gateway that keeps opening
// streams the agent refuses and fills each one's window anyway.
//
//   mux_refused_flood [seconds]   (default 5)
//
// The agent side runs as the tunnel session does with all four slots busy:
// four accepted streams are held and never read, and every further stream
// is closed at once and let go. The gateway side is a raw loopback socket
// that writes, per stream, a SYN and then 256 KiB of data (the whole
// window) in 16 KiB frames, and drains whatever the agent answers. Prints
// the streams opened, the bytes sent and the process's peak RSS.
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/socket_stream.hpp"
#include "internal/mux/session.hpp"

namespace {

using namespace quorvane;
namespace ip = asio::ip;

long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void putHeader(std::vector<std::byte>& out, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
               std::uint32_t len) {
  auto h = mux::encodeHeader(static_cast<mux::FrameType>(type), flags, id, len);
  out.insert(out.end(), h.begin(), h.end());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket agentSide(io), gateway(io);
  agentSide.connect(acceptor.local_endpoint());
  acceptor.accept(gateway);
  agentSide.set_option(ip::tcp::no_delay(true));
  gateway.set_option(ip::tcp::no_delay(true));

  auto started = mux::Session::start(std::make_unique<SocketStream>(std::move(agentSide)),
                                     mux::Role::client, mux::agentConfig());
  if (!started) return 1;
  auto session = *started;
  const long rssAtStart = peakRssKiB();

  // The agent: four busy slots, every further stream refused.
  std::vector<std::shared_ptr<mux::Stream>> busy;
  std::size_t refused = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto st = co_await session->accept();
      if (!st) break;
      if (busy.size() < 4) {
        busy.push_back(std::move(*st));
        continue;
      }
      (*st)->close();
      ++refused;
    }
  }, asio::detached);

  // The gateway: drains the agent's answers ...
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::array<char, 65536> sink;
    for (;;) {
      boost::system::error_code ec;
      co_await gateway.async_read_some(asio::buffer(sink),
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }, asio::detached);

  // ... and floods new streams until the time is up.
  std::uint32_t opened = 0;
  std::uint64_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    constexpr std::uint32_t kFrame = 16384;
    std::vector<std::byte> burst;
    const std::vector<std::byte> payload(kFrame, std::byte{0x5a});
    while (std::chrono::steady_clock::now() < until && opened < 10'000'000) {
      const std::uint32_t id = 2 + 2 * opened++;
      burst.clear();
      putHeader(burst, 1, mux::kFlagSyn, id, 0);
      for (std::uint32_t off = 0; off < mux::kInitialStreamWindow; off += kFrame) {
        putHeader(burst, 0, 0, id, kFrame);
        burst.insert(burst.end(), payload.begin(), payload.end());
      }
      boost::system::error_code ec;
      co_await asio::async_write(gateway, asio::buffer(burst),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      sent += burst.size();
    }
    session->close();
    co_await session->finished();
    gateway.close();
  }, asio::detached);

  io.run();
  std::printf("refused-stream flood, %d s: %u streams opened (%zu refused), %.0f MiB sent\n",
              seconds, opened, refused, static_cast<double>(sent) / (1 << 20));
  std::printf("peak RSS %.1f MiB (%.1f MiB when the session started)\n", peakRssKiB() / 1024.0,
              rssAtStart / 1024.0);
  std::printf("session ended: %s\n",
              session->endError() ? session->endError()->message.c_str() : "(running)");
  return 0;
}
