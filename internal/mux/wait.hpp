// Parking a coroutine on a timer: the multiplexer's one way of waiting for
// a state change. The waiter checks its condition, then parks; whoever
// changes the state cancels the timer to wake it, and the waiter checks
// again. Everything runs on one executor, so nothing happens between the
// check and the park.
#pragma once

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/byte_stream.hpp"

namespace quorvane::mux {

// Waits until timer is cancelled or the deadline passes. Returns true when
// woken by a cancel, false when the deadline passed. Several coroutines may
// park on one timer with the same deadline (kNoDeadline): setting the
// expiry cancels every pending wait, so it is set only when it changes,
// else parked coroutines would keep waking each other. Waiters with
// different deadlines need timers of their own.
inline asio::awaitable<bool> park(asio::steady_timer& timer, Clock::time_point deadline) {
  if (deadline <= Clock::now()) co_return false;
  if (timer.expiry() != deadline) timer.expires_at(deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec == asio::error::operation_aborted;
}

// now + d without overflowing; durations too long to represent mean "no
// deadline".
inline Clock::time_point deadlineAfter(std::chrono::nanoseconds d) {
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(kNoDeadline - now);
  if (d >= room) return kNoDeadline;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace quorvane::mux
