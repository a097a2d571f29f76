// Deadlines: absolute points on the monotonic clock. kNoDeadline stands for
// "no deadline"; deadlineAfter turns a duration into a deadline without
// overflowing.
#pragma once

#include <chrono>

namespace quorvane {

using Clock = std::chrono::steady_clock;
// No deadline.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// now + d; a duration too long to represent means kNoDeadline.
inline Clock::time_point deadlineAfter(std::chrono::nanoseconds d) {
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(kNoDeadline - now);
  if (d >= room) return kNoDeadline;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace quorvane
