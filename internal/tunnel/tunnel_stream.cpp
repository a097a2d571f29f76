#include "internal/tunnel/tunnel_stream.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>

#include "internal/httpx/message_writer.hpp"
#include "internal/tunnel/hop_headers.hpp"
#include "internal/tunnel/request_reader.hpp"

namespace quorvane::tunnel {

namespace {

// What happens to the stream after the request was looked at.
enum class Outcome { silent, failure, answered };

// Reads the request from the stream into `reader` until it is judged.
asio::awaitable<RequestReader::Outcome> readRequest(ByteStream& stream, RequestReader& reader) {
  std::array<std::byte, kStreamReadBuffer> buf;
  for (;;) {
    auto got = co_await stream.readSome(buf);
    if (!got) co_return reader.abandon();
    if (*got == 0) co_return reader.end();
    std::size_t used = 0;
    if (auto o = reader.feed(std::span(buf.data(), *got), used); o != RequestReader::Outcome::needMore) {
      co_return o;
    }
  }
}

asio::awaitable<Outcome> serve(Clock::time_point contextDeadline, ByteStream& stream,
                               const LocalTarget& target, httpx::LocalTransport& transport) {
  RequestReader reader;
  switch (co_await readRequest(stream, reader)) {
    case RequestReader::Outcome::ready:
      break;
    case RequestReader::Outcome::failure:
      co_return Outcome::failure;
    default:
      co_return Outcome::silent;
  }
  httpx::Request fwd = reader.take(target);
  auto answer = co_await transport.roundTrip(fwd, contextDeadline, kAnswerBodyLimit);
  if (!answer) co_return Outcome::failure;
  prepareRelay(*answer);
  (void)co_await httpx::writeAnswer(stream, *answer, fwd.method);
  co_return Outcome::answered;
}

}  // namespace

asio::awaitable<void> tunnelStream(Clock::time_point contextDeadline, ByteStream& stream,
                                   const LocalTarget& target, httpx::LocalTransport& transport,
                                   std::chrono::milliseconds streamTimeout) {
  // An interrupt cancels the exchange in progress; the failure answer and
  // the close below must still happen, so cancellation is not rethrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  stream.setDeadline(Clock::now() + streamTimeout);
  Outcome outcome = Outcome::silent;
  try {
    outcome = co_await serve(contextDeadline, stream, target, transport);
  } catch (const std::exception&) {
    // Allocation failure or a library error: the request still gets the
    // failure answer rather than a crash.
    outcome = Outcome::failure;
  }
  if (outcome == Outcome::failure) (void)co_await httpx::writeFailureAnswer(stream);
  stream.close();
}

}  // namespace quorvane::tunnel
