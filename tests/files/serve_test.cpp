// A whole files-serve run on the loopback: the banner-to-interrupt
// lifecycle with its process-wide signal handling, and the listen error.
#include "internal/files/serve.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tests/files/harness.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane::files {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Returns the handler now installed for the signal. The null second argument makes sigaction a
// pure query, so asking never changes the disposition under test.
void (*currentAction(int signal))(int) {
  struct sigaction now{};
  ::sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

TEST(Serve, ServesUntilSigintThenEndsWithSuccess) {
  testkit::TempDir tmp;
  testkit::writeFile(tmp / "a.txt", "hello");
  ::signal(SIGPIPE, SIG_DFL);
  std::atomic<int> checks{0}, stops{0};
  // Carries the port from the run thread to the test thread. The listening callback may set it
  // once only; a second set_value would throw.
  std::promise<std::uint16_t> port;
  ServeSettings settings;
  settings.root = tmp.path().string();
  settings.address = "127.0.0.1";
  // Port 0 lets the kernel pick a free port, which the test then learns through the listening
  // callback.
  settings.port = 0;
  settings.check = [&checks](const std::string& host) {
    ++checks;
    return host == "127.0.0.1";
  };
  settings.stopChecks = [&stops] { ++stops; };
  settings.listening = [&port](std::uint16_t p) { port.set_value(p); };
  settings.leaveNow = [](int) {
    ADD_FAILURE() << "a check outlived the stop";
    std::abort();  // std::_Exit would end the test program as if it passed
  };

  // A std::thread cannot be joined with a time limit, so the result goes through a future that the
  // test can wait on for 10 s.
  std::promise<Result<void>> done;
  auto ended = done.get_future();
  // The settings are moved out inside the new thread, so the test must not touch them after this
  // line.
  std::thread run([&] { done.set_value(serveFiles(std::move(settings))); });
  auto listening = port.get_future();
  if (listening.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the server never listened";
    std::abort();  // the run thread cannot be joined
  }
  // SIGPIPE was set to SIG_DFL above, so finding it ignored here shows that the run itself changed
  // it.
  EXPECT_EQ(currentAction(SIGPIPE), SIG_IGN) << "a download to a client that left would end the process";

  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), listening.get()});
  asio::write(s, asio::buffer(std::string(
                     "GET /?path=a.txt HTTP/1.1\r\nHost: x\r\nX-Quorvane-Protocol: 1\r\nConnection: close\r\n\r\n")));
  const Reply r = readReply(s);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(checks.load(), 1);

  ::kill(::getpid(), SIGINT);
  if (ended.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the interrupt did not end the run";
    std::abort();
  }
  run.join();
  const auto result = ended.get();
  // The message is evaluated only when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(result) << result.error().message;
  EXPECT_GE(stops.load(), 1) << "running checks must be told to stop";
  EXPECT_EQ(currentAction(SIGINT), SIG_DFL) << "the run left a SIGINT handler behind";
  ::signal(SIGPIPE, SIG_IGN);
}

TEST(Serve, AnAddressThatCannotBeBoundIsTheListenError) {
  testkit::TempDir tmp;
  ServeSettings settings;
  settings.root = tmp.path().string();
  settings.address = "192.0.2.1";  // not an address of this machine
  settings.port = 0;
  settings.check = [](const std::string&) { return false; };
  // Runs on the test thread with no time limit, which works because the failed bind makes
  // serveFiles return instead of serving.
  const auto result = serveFiles(std::move(settings));
  ASSERT_FALSE(result);
  // rfind from position 0 tests for a prefix; the system's own reason follows it and is left open.
  EXPECT_EQ(result.error().message.rfind("listen tcp 192.0.2.1:0: ", 0), 0u) << result.error().message;
}

}  // namespace
}  // namespace quorvane::files
