// `tunnel`: keeps this device's web application reachable through the
// service's gateway until Ctrl+C. Start-up problems are reported; once the
// loop runs, only the connection banner and the disconnect lines appear.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cmd/quorvane/allocator.hpp"
#include "cmd/quorvane/commands.hpp"
#include "internal/base/notify.hpp"
#include "internal/cli/flag_set.hpp"
#include "internal/controlplane/device.hpp"
#include "internal/tunnel/reconnect.hpp"
#include "internal/tunnel/session.hpp"

namespace quorvane {

namespace {

namespace asio = boost::asio;

// How long stream tasks still unwinding after an interrupt may take before
// the process ends without them.
constexpr std::chrono::milliseconds kUnwindLimit{500};

void printLine(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace

Result<void> runTunnel(std::span<const std::string> args, const std::string& defaultState) {
  std::string state, tunnelId, local;
  cli::FlagSet flags("tunnel");
  flags.addString("state", defaultState, "enrolled device identity", &state);
  flags.addString("id", "", "tunnel ID from the dashboard", &tunnelId);
  flags.addString("local", "", "explicit loopback HTTP(S) application origin", &local);
  if (auto parsed = flags.parse(args); !parsed) return parsed;
  if (tunnelId.empty() || local.empty()) return fail("-id and -local are required");

  auto target = tunnel::localTarget(local);
  if (!target) return std::unexpected(target.error());

  auto id = controlplane::loadIdentity(state, kAgentIdentityWording);
  if (!id) return std::unexpected(id.error());
  id->PrivateKey.clear();  // the tunnel never needs the key: gone now, not at exit

  settleAllocator();
  asio::io_context io(1);
  auto agent = std::make_shared<tunnel::Agent>();
  agent->target = *target;
  auto transport = httpx::LocalTransport::create(io.get_executor(), target->scheme == "https",
                                                 target->dialAddress, target->serverName);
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
    tunnel::SessionSettings settings;
    settings.announce = [&ready](std::string_view banner) {
      printLine(banner);
      if (!ready) notifyReady();
      ready = true;
      notifyStatus("connected");
    };
    tunnel::LoopHooks hooks;
    hooks.session = [agent, tunnelId, server = id->Server, &credential = id->Credential,
                     settings]() -> asio::awaitable<void> {
      // Each session holds a copy of its own, wiped when the session ends.
      (void)co_await tunnel::tunnelSession(agent, tunnelId, server, Secret(credential.view()), settings);
    };
    hooks.now = [] { return Clock::now(); };
    hooks.sleep = [agent](std::chrono::seconds delay) {
      notifyStatus("reconnecting in " + std::to_string(delay.count()) + "s");
      return tunnel::sleepUnlessEnded(agent->context, delay);
    };
    hooks.print = printLine;
    asio::co_spawn(io, tunnel::reconnectLoop(agent->context, std::move(hooks)),
                   [&](std::exception_ptr) {
                     interrupt.cancel();
                     io.stop();
                   });
    io.run();
  }
  // Stream tasks are not waited for, but the ones the interrupt cancelled
  // get a moment to unwind before their frames are dropped.
  agent->transport->closeIdle();
  io.restart();
  io.run_for(kUnwindLimit);
  agent->transport->closeIdle();
  return {};
}

}  // namespace quorvane
