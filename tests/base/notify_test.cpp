#include "internal/base/notify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/testkit/notify_socket.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Points NOTIFY_SOCKET at `value` for one test and restores it afterwards.
class ScopedNotifyEnv {
 public:
  explicit ScopedNotifyEnv(const std::string& value) {
    if (const char* old = std::getenv("NOTIFY_SOCKET")) old_ = old;
    ::setenv("NOTIFY_SOCKET", value.c_str(), 1);
  }
  ~ScopedNotifyEnv() {
    if (old_) ::setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    else ::unsetenv("NOTIFY_SOCKET");
  }

 private:
  std::optional<std::string> old_;
};

TEST(Notify, SendsOneDatagramPerReportWithControlCharactersFlattened) {
  testkit::NotifySocket socket;
  ASSERT_TRUE(socket.valid());
  ScopedNotifyEnv env(socket.path());

  notifyReady();
  notifyStatus("reconnecting in 4s");
  // A status text cannot smuggle in a second assignment such as READY=1.
  notifyStatus(std::string("bad\nREADY=1\r\t\x7f\0x", 16));

  EXPECT_EQ(socket.next(2s), "READY=1");
  EXPECT_EQ(socket.next(2s), "STATUS=reconnecting in 4s");
  EXPECT_EQ(socket.next(2s), "STATUS=bad READY=1    x");
  EXPECT_EQ(socket.next(100ms), std::nullopt);
}

}  // namespace
}  // namespace quorvane
