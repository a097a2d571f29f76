// One gateway session's traffic on one run-to-completion loop: the
// WebSocket over the upgraded TLS channel, the multiplexer's client role,
// and every stream from its request to its answer.
//
// Each readiness of the gateway socket is handled to the end in one go:
// every record the kernel holds is opened, every frame decoded, every
// multiplexer event acted upon (requests judged, forwarded, answers
// queued), and everything that turn queued is sealed and handed to the
// kernel in as few sends as it takes. Each answer from the application is
// handled the same way. Deadlines (stream limits, keep-alive, close
// timers) share one timer. No coroutine, strand or timer per operation.
//
// Streams: at most kStreamSlots served at once; a stream that opens while
// all are busy is closed at once without an answer. Each stream's request
// is read and judged by RequestReader, forwarded by the agent's transport
// within kStreamTaskLimit of the stream's opening, and answered with an
// exact length and "Connection: close", or the failure answer; then the
// stream is closed. A stream's time runs out kStreamTaskLimit after it
// opened: an unread request ends it without an answer (or with the failure
// answer once its head was read), an answer not yet sent ends it with a
// close.
//
// The session ends with an error that says why: the gateway's close frame
// (echoed), the end of its connection, a broken frame (answered with the
// matching close code), a multiplexer protocol error (after a go-away),
// a missed keep-alive, a failed send, or the end of the agent context.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "internal/base/error.hpp"
#include "internal/tunnel/session.hpp"
#include "internal/wsconn/channel.hpp"

namespace quorvane::tunnel {

// Runs the session over `channel` (upgraded, on the agent transport's
// executor) until it ends; returns the error that ended it. A closing
// handshake still under way then finishes on its own within the dial
// settings' close limits.
asio::awaitable<Error> runSessionLoop(std::shared_ptr<Agent> agent,
                                      std::unique_ptr<wsconn::Channel> channel,
                                      const SessionSettings& settings);

}  // namespace quorvane::tunnel
