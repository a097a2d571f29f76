/*
 * Runs tunnel sessions one after another until the agent context ends, pausing between them for a
 * growing delay.
 */
#include "internal/tunnel/reconnect.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::tunnel {

std::string disconnectLine(std::chrono::seconds delay) {
  return "Tunnel disconnected; reconnecting in " + std::to_string(delay.count()) +
         "s. Ctrl+C stops the agent.";
}

asio::awaitable<void> reconnectLoop(Context& agent, LoopHooks hooks) {
  std::chrono::seconds delay = kFirstDelay;
  while (!agent.ended()) {
    const auto start = hooks.now();
    co_await hooks.session();
    if (agent.ended()) break;
    // Reset before the wait, so the pause right after a long session is already the short one.
    if (hooks.now() - start > kHealthySession) delay = kFirstDelay;
    hooks.print(disconnectLine(delay));
    co_await hooks.sleep(delay);
    if (agent.ended()) break;
    // Short sessions in a row wait 1, 2, 4, 8, 16, then 30 seconds, as 32 is capped.
    if (delay < kLongestDelay) delay = std::min(delay * 2, kLongestDelay);
  }
}

asio::awaitable<void> sleepUnlessEnded(Context& agent, std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto stop = agent.onEnd([&timer] { timer.cancel(); });
  // as_tuple hands back the error code of a cancelled wait instead of throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quorvane::tunnel
