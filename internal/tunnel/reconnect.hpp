// The reconnect loop of a tunnel run: sessions one after another, with a
// delay between them that starts at 1 second, doubles up to 30 seconds, and
// goes back to 1 second after a session that lasted more than 30 seconds.
// A session's error is never shown; after each session that ended while the
// agent context was still active, one disconnect line is written.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/base/context.hpp"

namespace quorvane::tunnel {

inline constexpr std::chrono::seconds kFirstDelay{1};
inline constexpr std::chrono::seconds kLongestDelay{30};
// A session that lasted longer than this resets the delay.
inline constexpr std::chrono::seconds kHealthySession{30};

// What the loop runs on. The defaults of the run use the steady clock, a
// timer and standard error; tests give their own clock and sleeper.
struct LoopHooks {
  // Runs one session to its end.
  std::function<asio::awaitable<void>()> session;
  std::function<Clock::time_point()> now;
  // Waits `delay` or until the agent context ends, whichever is first.
  std::function<asio::awaitable<void>(std::chrono::seconds delay)> sleep;
  // Receives one line without its line break.
  std::function<void(std::string_view)> print;
};

// "Tunnel disconnected; reconnecting in 4s. Ctrl+C stops the agent."
std::string disconnectLine(std::chrono::seconds delay);

// Runs sessions until `agent` ends. Returns when it has ended, at once
// (after the session or the wait in progress stops).
asio::awaitable<void> reconnectLoop(Context& agent, LoopHooks hooks);

// Waits `delay` on a timer of the current executor, or until `agent` ends.
asio::awaitable<void> sleepUnlessEnded(Context& agent, std::chrono::seconds delay);

}  // namespace quorvane::tunnel
