// Runs a test written as a coroutine on an io_context, bounded in time.
#pragma once

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::testkit {

// The completion token the test coroutines use: errors as values.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Runs make() on io until it completes, for at most limit, then makes io
// ready to run again. Returns false when the coroutine did not complete in
// time.
template <class MakeCoroutine>
bool runIo(boost::asio::io_context& io, MakeCoroutine make,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await make();
        done = true;
        io.stop();
      },
      boost::asio::detached);
  io.run_for(limit);
  io.restart();
  return done;
}

}  // namespace quorvane::testkit
