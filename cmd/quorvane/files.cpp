// `files-serve`: shares one directory over the mesh address, port 8090,
// with exactly one approved peer device, checked against the control plane
// on every request, until Ctrl+C.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "cmd/quorvane/blocking_calls.hpp"
#include "cmd/quorvane/commands.hpp"
#include "cmd/quorvane/files_authorizer.hpp"
#include "internal/base/host_port.hpp"
#include "internal/base/notify.hpp"
#include "internal/base/sys_error.hpp"
#include "internal/base/visible.hpp"
#include "internal/cli/flag_set.hpp"
#include "internal/controlplane/device.hpp"
#include "internal/controlplane/transport.hpp"
#include "internal/files/server.hpp"

namespace quorvane {

namespace {

namespace asio = boost::asio;

constexpr const char* kPort = "8090";
constexpr int kIoThreads = 4;
// Threads that carry the blocking control-plane calls of the authorizer,
// and how many calls may be queued or running at once: a request beyond
// that is refused at once, as when the control plane cannot be reached.
constexpr std::size_t kCallThreads = 8;
constexpr std::size_t kCallQueueLimit = 32;
// How long the end of the command waits for calls told to stop.
constexpr std::chrono::milliseconds kCallDrainLimit{2000};

}  // namespace

Result<void> fileServe(std::span<const std::string> args, const std::string& defaultState) {
  std::string state, root, allowed;
  cli::FlagSet flags("files-serve");
  flags.addString("state", defaultState, "enrolled device identity", &state);
  flags.addString("root", "", "explicit directory to share (required)", &root);
  flags.addString("allow-device", "", "single approved peer device ID allowed to access this root (required)",
                  &allowed);
  if (auto parsed = flags.parse(args); !parsed) return parsed;
  if (root.empty() || allowed.empty()) return fail("both -root and -allow-device are required");

  auto device = controlplane::loadApprovedDevice(state, kAgentIdentityWording);
  if (!device) return std::unexpected(device.error());
  const std::string& meshAddress = device->mesh.Address;
  if (meshAddress.size() < 7 || !meshAddress.starts_with("10.203.")) return fail("unexpected mesh address");

  // Downloads go out through sendfile(2), which cannot ask for
  // MSG_NOSIGNAL: a peer that goes away mid-download must fail its own
  // transfer, not end the process.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  asio::io_context ioc(kIoThreads);
  // Declared after the io_context so it ends first: queued calls hold
  // handles of the connections' executors.
  BlockingCalls calls(kCallThreads, kCallQueueLimit);
  // The authorizer takes the credential over for the rest of the run.
  auto handler = files::Handler::New(
      root, peerAuthorizer(device->id.Server, std::move(device->id.Credential), allowed, calls));
  if (!handler) return std::unexpected(handler.error());

  // On a strand of its own: the watcher and the cancel below may run on
  // different I/O threads.
  asio::signal_set interrupt(asio::make_strand(ioc), SIGINT);

  const std::string listenAddress = joinHostPort(meshAddress, kPort);
  files::Server server(ioc.get_executor(), **handler);

  // The address comes from the control plane: shown with its control
  // characters visible, here and in the listen error.
  const std::string banner = "Sharing one configured root on " + visible(listenAddress) +
                             " only to the explicitly allowed approved peer. WireGuard must be connected. "
                             "Press Ctrl+C to stop.\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  // Ends every control-plane call: queued ones are dropped unrun, running
  // ones end within about a second (the transport checks its stop flag at
  // least once a second), so nothing outlives the shutdown limit.
  auto stopCalls = [&] {
    calls.stop();
    controlplane::Transport::shared().stop();
  };

  auto finish = [&](Result<void> r) -> Result<void> {
    interrupt.cancel();
    stopCalls();
    if (!calls.drain(kCallDrainLimit)) {
      // A call ignored the stop. Waiting for it could take the whole call
      // limit (20 s), and destroying its thread pool would wait as well:
      // leave at once instead, without destructors. Files were written
      // and closed by their own requests; the kernel releases the rest.
      if (!r) {
        std::fputs(r.error().message.c_str(), stderr);
        std::fputc('\n', stderr);
      }
      std::fflush(nullptr);
      std::_Exit(r ? 0 : 1);
    }
    // A close error of a read-mostly directory changes nothing for the
    // user; the run's own result is what counts.
    (void)(*handler)->Close();
    return r;
  };

  boost::system::error_code ec;
  auto address = asio::ip::make_address(meshAddress, ec);
  if (ec) return finish(sysError("listen tcp", visible(listenAddress), ec));
  if (auto listening = server.listen(asio::ip::tcp::endpoint(address, 8090)); !listening) return finish(listening);
  // Under a service manager, the unit is ready once the listener is open.
  notifyReady();
  notifyStatus("sharing on " + listenAddress);

  // The watcher: on Ctrl+C, shut the server down gracefully (at most the
  // shutdown limit); serving then ends with success.
  interrupt.async_wait([&](const boost::system::error_code& wec, int) {
    if (wec) return;
    // A second Ctrl+C ends the process at once by the signal's default
    // action, whatever the shutdown is still waiting for.
    struct sigaction byDefault{};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &byDefault, nullptr);
    stopCalls();
    asio::co_spawn(ioc, server.shutdown(), asio::detached);
  });
  Result<void> served;
  asio::co_spawn(server.strand(), server.serve(), [&](std::exception_ptr e, Result<void> r) {
    served = e ? fail("file server stopped unexpectedly") : std::move(r);
    if (!served) {
      // The listener failed on its own: stop watching and close what is
      // still open, so the command can report the error.
      asio::dispatch(interrupt.get_executor(), [&] { interrupt.cancel(); });
      asio::co_spawn(ioc, server.shutdown(), asio::detached);
    }
  });

  // The run ends when serving, the watcher and every connection (after a
  // shutdown, within its limit) have ended: the share root is closed only
  // then, so no request is cut off halfway through a file operation.
  std::vector<std::thread> threads;
  for (int i = 1; i < kIoThreads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  return finish(served);
}

}  // namespace quorvane
