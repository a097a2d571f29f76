#include "internal/controlplane/device.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/process.hpp"

namespace quorvane::controlplane {
namespace {

using testkit::TempDir;
using testkit::writeFile;

// Each command words a missing or broken identity its own way, or passes
// the underlying error on; a loaded identity goes on to the peer list
// call, whose own errors come back unchanged.
TEST(Device, LoadingWordsFailuresAsAsked) {
  TempDir tmp;
  writeFile(tmp / "empty", "");
  writeFile(tmp / "null", "null");
  const IdentityWording worded{"no device identity; enroll first", "invalid identity file"};
  const struct {
    const char* file;
    IdentityWording wording;
    std::string want;
  } cases[] = {
      {"missing", worded, "no device identity; enroll first"},
      {"missing", {}, "open " + (tmp / "missing").string() + ": No such file or directory"},
      {"empty", worded, "invalid identity file"},
      {"empty", {}, "EOF"},
      // An all-empty identity reaches the call, which refuses its origin.
      {"null", worded, "server must be an HTTPS origin"},
  };
  for (const auto& c : cases) {
    auto device = loadApprovedDevice((tmp / c.file).string(), c.wording);
    ASSERT_FALSE(device) << c.file;
    EXPECT_EQ(device.error().message, c.want) << c.file;
  }
  auto id = loadIdentity((tmp / "null").string(), worded);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_TRUE(id->server.empty() && id->credential.empty());
}

}  // namespace
}  // namespace quorvane::controlplane
