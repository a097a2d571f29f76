// Parking a coroutine on a timer: the one way code here waits for a state
// change on its executor. The waiter checks its condition, then parks;
// whoever changes the state cancels the timer to wake it, and the waiter
// checks again. Waiter and waker run on one executor (or strand), so
// nothing happens between the check and the park.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/deadline.hpp"

namespace quorvane {

namespace asio = boost::asio;

// Waits until timer is cancelled or the deadline passes. Returns true when
// woken by a cancel, false when the deadline passed (at once when it has
// passed already). Several coroutines may park on one timer with the same
// deadline (kNoDeadline, typically): setting the expiry cancels every
// pending wait, so it is set only when it changes, else parked coroutines
// would keep waking each other. Waiters with different deadlines need
// timers of their own.
inline asio::awaitable<bool> park(asio::steady_timer& timer, Clock::time_point deadline) {
  if (deadline <= Clock::now()) co_return false;
  if (timer.expiry() != deadline) timer.expires_at(deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec == asio::error::operation_aborted;
}

}  // namespace quorvane
