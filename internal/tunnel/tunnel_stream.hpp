// Serving one tunnel stream: read the single HTTP/1.1 request the gateway
// sent on it, forward it to the local application, write back its answer
// with an exact length and "Connection: close" (or the fixed failure
// answer), and close the stream. Nothing is printed and no error leaves.
//
// The session loop serves its streams from the same pieces (RequestReader,
// the transport, the answer writer) without a coroutine; this form serves
// one stream over any ByteStream, for the in-memory bench and fuzz target
// and for tests of those pieces byte for byte.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "internal/tunnel/local_target.hpp"
#include "internal/tunnel/request_reader.hpp"
#include "internal/base/byte_stream.hpp"
#include "internal/httpx/local_transport.hpp"

namespace quorvane::tunnel {

// Size of each read from the stream.
inline constexpr std::size_t kStreamReadBuffer = 4096;
inline constexpr std::size_t kAnswerBodyLimit = 8388608;
// Every wait on the stream ends this long after the call started.
inline constexpr std::chrono::milliseconds kStreamTimeout{25000};

// Serves `stream` and closes it before completing, on every path.
// contextDeadline bounds the forwarded exchange (connect, TLS, request,
// answer); cancelling the awaiting coroutine (the agent's interrupt) ends it
// at once as well. streamTimeout is kStreamTimeout except in tests.
// Runs on the stream's executor, which must be the transport's.
asio::awaitable<void> tunnelStream(Clock::time_point contextDeadline, ByteStream& stream,
                                   const LocalTarget& target, httpx::LocalTransport& transport,
                                   std::chrono::milliseconds streamTimeout = kStreamTimeout);

}  // namespace quorvane::tunnel
