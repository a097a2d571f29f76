/*
 * Each notify call is checked to arrive as one datagram of its own, in call order, on the socket
 * that NOTIFY_SOCKET names.
 */
#include "internal/base/notify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/testkit/env_guard.hpp"
#include "tests/testkit/notify_socket.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(Notify, SendsOneDatagramPerReportWithControlCharactersFlattened) {
  testkit::NotifySocket socket;
  ASSERT_TRUE(socket.valid());
  testkit::EnvGuard env;
  env.set("NOTIFY_SOCKET", socket.path().c_str());

  notifyReady();
  notifyStatus("reconnecting in 4s");
  // A status text cannot smuggle in a second assignment such as READY=1.
  notifyStatus(std::string("bad\nREADY=1\r\t\x7f\0x", 16));

  EXPECT_EQ(socket.next(2s), "READY=1");
  EXPECT_EQ(socket.next(2s), "STATUS=reconnecting in 4s");
  // The length 16 keeps the embedded NUL, so CR, tab, DEL and NUL become the four spaces before x.
  EXPECT_EQ(socket.next(2s), "STATUS=bad READY=1    x");
  EXPECT_EQ(socket.next(100ms), std::nullopt);
}

}  // namespace
}  // namespace quorvane
