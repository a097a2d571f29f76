// Fuzz target: the multiplexer's receiving side.
//
// A client session with the agent's settings runs over one end of an
// in-memory pipe; the input (after a first byte whose low bit says whether
// the peer then ends the byte stream) is written as raw frame bytes on the
// other end. Every stream the peer opens is accepted, read and answered.
// The io_context is polled a bounded number of rounds, then the session is
// closed. Checked: no crash or leak; a session that ended names its error;
// one still running tracks no more streams than the input could open; close
// and finished() always complete.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/testkit/pipe_stream.hpp"
#include "internal/mux/config.hpp"
#include "internal/mux/session.hpp"
#include "fuzz/check.hpp"

namespace {

namespace asio = boost::asio;
namespace mux = quorvane::mux;

asio::awaitable<void> serveStream(std::shared_ptr<mux::Stream> s) {
  std::array<std::byte, 1024> buf;
  for (int i = 0; i < 64; ++i) {
    auto n = co_await s->readSome(buf);
    if (!n || *n == 0) break;
  }
  static constexpr char kReply[] = "ok";
  (void)co_await s->write(std::as_bytes(std::span(kReply, 2)));
  s->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  const bool endAfter = (data[0] & 1) != 0;
  const std::span<const std::byte> frames = std::as_bytes(std::span(data + 1, size - 1));

  asio::io_context io;
  auto [mine, theirs] = quorvane::testkit::makePipe(io.get_executor(), 1 << 20);
  auto started = mux::Session::start(std::move(mine), mux::Role::client, mux::agentConfig());
  FUZZ_CHECK(started.has_value());
  std::shared_ptr<mux::Session> session = *started;

  asio::co_spawn(io, [session]() -> asio::awaitable<void> {
    for (int i = 0; i < 1000; ++i) {
      auto s = co_await session->accept();
      if (!s) co_return;
      asio::co_spawn(session->executor(), serveStream(*s), asio::detached);
    }
  }, asio::detached);
  quorvane::testkit::PipeStream& peer = *theirs;
  asio::co_spawn(io, [&peer, frames, endAfter]() -> asio::awaitable<void> {
    if ((co_await peer.write(frames)) && endAfter) peer.close();
  }, asio::detached);
  asio::co_spawn(io, [&peer]() -> asio::awaitable<void> {
    std::array<std::byte, 16384> sink;
    for (int i = 0; i < 100000; ++i) {
      auto n = co_await peer.readSome(sink);
      if (!n || *n == 0) break;
    }
  }, asio::detached);

  for (int round = 0; round < 200; ++round) {
    if (io.poll() == 0) break;
  }

  if (session->isClosed()) {
    FUZZ_CHECK(session->endError().has_value());
  } else {
    FUZZ_CHECK(session->numStreams() <= frames.size() / mux::kHeaderSize);
  }

  bool finished = false;
  session->close();
  asio::co_spawn(io, [session, &finished]() -> asio::awaitable<void> {
    co_await session->finished();
    finished = true;
  }, asio::detached);
  io.restart();  // polling stops the io_context once it runs out of work
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!finished && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  FUZZ_CHECK(finished);
  theirs->close();
  session.reset();
  io.restart();
  for (int round = 0; round < 100; ++round) {
    if (io.poll() == 0) break;
  }
  return 0;
}
