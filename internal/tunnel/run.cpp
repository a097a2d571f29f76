#include "internal/tunnel/run.hpp"

#include <signal.h>

#include <cstdio>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "internal/base/notify.hpp"
#include "internal/tunnel/reconnect.hpp"

namespace quorvane::tunnel {

namespace {

void printLine(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace

Result<void> runAgent(RunSettings run) {
  if (!run.print) run.print = printLine;
  // One thread runs the loop. Only the resolver's helper thread posts to
  // it, so the scheduler keeps its lock while the reactor's per-socket
  // locks, taken on every read and write, are left out.
  asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  auto agent = std::make_shared<Agent>();
  agent->target = run.target;
  auto transport = httpx::LocalTransport::create(io.get_executor(), run.target.scheme == "https",
                                                 run.target.dialAddress, run.target.serverName);
  if (!transport) return std::unexpected(transport.error());
  agent->transport = std::move(*transport);

  {
    // The agent context ends at the first Ctrl+C. Leaving this scope
    // removes the handler, which restores the default action of SIGINT.
    asio::signal_set interrupt(io, SIGINT);
    interrupt.async_wait([agent](const boost::system::error_code& ec, int) {
      if (!ec) agent->context.cancel();
    });

    // Under a service manager, the unit becomes ready with the first
    // connection; every connection and every wait updates its status line.
    // The terminal sees the same lines with or without one. Each session
    // gets its own copy of the settings; `ready` outlives all sessions.
    bool ready = false;
    SessionSettings settings = std::move(run.session);
    settings.announce = [&ready, print = run.print](std::string_view banner) {
      print(banner);
      if (!ready) notifyReady();
      ready = true;
      notifyStatus("connected");
    };
    LoopHooks hooks;
    hooks.session = [agent, &run, settings]() -> asio::awaitable<void> {
      // Each session holds a copy of its own, wiped when the session ends.
      (void)co_await tunnelSession(agent, run.tunnelId, run.server, Secret(run.credential.view()), settings);
    };
    hooks.now = [] { return Clock::now(); };
    hooks.sleep = [agent](std::chrono::seconds delay) {
      notifyStatus("reconnecting in " + std::to_string(delay.count()) + "s");
      return sleepUnlessEnded(agent->context, delay);
    };
    hooks.print = run.print;
    asio::co_spawn(io, reconnectLoop(agent->context, std::move(hooks)), [&](std::exception_ptr) {
      interrupt.cancel();
      io.stop();
    });
    io.run();
  }
  // What the interrupt cancelled (exchanges with the application, a
  // session loop's connection) gets a moment to unwind before it is dropped.
  agent->transport->closeIdle();
  io.restart();
  io.run_for(kUnwindLimit);
  agent->transport->closeIdle();
  return {};
}

}  // namespace quorvane::tunnel
