#include "internal/files/serve.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "internal/base/blocking_calls.hpp"
#include "internal/base/host_port.hpp"
#include "internal/base/notify.hpp"
#include "internal/base/sys_error.hpp"
#include "internal/base/visible.hpp"
#include "internal/files/server.hpp"

namespace quorvane::files {

namespace {

void setSignalAction(int signal, void (*action)(int)) {
  struct sigaction change{};
  change.sa_handler = action;
  ::sigaction(signal, &change, nullptr);
}

}  // namespace

Result<void> serveFiles(ServeSettings settings) {
  // Downloads go out through sendfile(2), which cannot ask for
  // MSG_NOSIGNAL: a peer that goes away mid-download must fail its own
  // transfer, not end the process.
  setSignalAction(SIGPIPE, SIG_IGN);

  asio::io_context ioc(kIoThreads);
  // Declared after the io_context so it ends first: queued calls hold
  // handles of the connections' executors.
  BlockingCalls calls(kCallThreads, kCallQueueLimit);
  auto handler = Handler::open(settings.root, peerAuthorizer(std::move(settings.check), calls));
  if (!handler) return std::unexpected(handler.error());

  // On a strand of its own: the watcher and the cancel below may run on
  // different I/O threads.
  asio::signal_set interrupt(asio::make_strand(ioc), SIGINT);

  const std::string listenAddress = joinHostPort(settings.address, std::to_string(settings.port));
  Server server(ioc.get_executor(), **handler);

  // The address comes from the control plane: shown with its control
  // characters visible, here and in the listen error.
  const std::string banner = "Sharing one configured root on " + visible(listenAddress) +
                             " only to the explicitly allowed approved peer. WireGuard must be connected. "
                             "Press Ctrl+C to stop.\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  // Ends every peer check: queued ones are dropped unrun, running ones end
  // as soon as stopChecks makes them (about a second for control-plane
  // calls), so nothing outlives the shutdown limit.
  auto stopCalls = [&] {
    calls.stop();
    if (settings.stopChecks) settings.stopChecks();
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
      if (settings.leaveNow) settings.leaveNow(r ? 0 : 1);
      std::_Exit(r ? 0 : 1);
    }
    // A close error of a read-mostly directory changes nothing for the
    // user; the run's own result is what counts.
    (void)(*handler)->close();
    return r;
  };

  boost::system::error_code ec;
  auto address = asio::ip::make_address(settings.address, ec);
  if (ec) return finish(sysError("listen tcp", visible(listenAddress), ec));
  if (auto listening = server.listen(asio::ip::tcp::endpoint(address, settings.port)); !listening)
    return finish(listening);
  // Under a service manager, the unit is ready once the listener is open.
  notifyReady();
  notifyStatus("sharing on " + listenAddress);
  if (settings.listening) settings.listening(server.localEndpoint().port());

  // The watcher: on Ctrl+C, shut the server down gracefully (at most the
  // shutdown limit); serving then ends with success.
  interrupt.async_wait([&](const boost::system::error_code& wec, int) {
    if (wec) return;
    // A second Ctrl+C ends the process at once by the signal's default
    // action, whatever the shutdown is still waiting for.
    setSignalAction(SIGINT, SIG_DFL);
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

}  // namespace quorvane::files
