// Whole-program tests of `files-serve`: the built agent against the local
// stand-in control plane, with curl as the allowed peer, inside a private
// network namespace (files_ns.hpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/files_ns.hpp"
#include "tests/testkit/built_paths.hpp"
#include "tests/testkit/notify_socket.hpp"
#include "tests/testkit/plane.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane {
namespace {

using namespace filesns;
using testkit::ProcessResult;

// Runs the inner suite in a fresh network namespace.
TEST(FilesServe, InPrivateNetworkNamespace) { runInNetworkNamespace("FilesServeNs.*"); }

TEST_F(FilesServeNs, ServesOnlyTheAllowedPeerAndStopsOnInterrupt) {
  testkit::writeFile(share_ / "hello.txt", "0123456789abcdef");
  auto server = startServer();
  EXPECT_EQ(server->out(), kBanner);

  Http list = curl(kPeer, "/?path=.");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"name\":\"hello.txt\",\"size\":16,\"symlink\":false}"), std::string::npos) << list.body;

  Http other = curl(kOther, "/?path=.");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "Unauthorized device\n");
  Http browser = curl(kPeer, "/", {"-H", "Origin: http://evil.example"});
  EXPECT_EQ(browser.body, "Non-browser protocol header required\n");

  Http range = curl(kPeer, "/?path=hello.txt", {"-H", "Range: bytes=2-5"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "2345");

  testkit::writeFile(tmp_ / "upload.bin", std::string(3 << 20, 'u'));
  Http up = curl(kPeer, "/?path=up.bin", {"-T", (tmp_ / "upload.bin").string()});
  EXPECT_EQ(up.status, 201);
  EXPECT_TRUE(testkit::readFile(share_ / "up.bin") == std::string(3 << 20, 'u'));
  struct stat st {};
  ASSERT_EQ(::stat((share_ / "up.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Http again = curl(kPeer, "/?path=up.bin", {"-T", (tmp_ / "upload.bin").string()});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "Destination exists or is unavailable\n");

  EXPECT_EQ(curl(kPeer, "/?path=dir&action=mkdir", {"-X", "POST"}).status, 201);
  EXPECT_EQ(curl(kPeer, "/?path=up.bin&action=rename&to=dir%2Fmoved.bin", {"-X", "POST"}).status, 204);
  EXPECT_TRUE(fs::exists(share_ / "dir" / "moved.bin"));
  EXPECT_FALSE(fs::exists(share_ / "up.bin"));
  EXPECT_EQ(curl(kPeer, "/?path=dir", {"-X", "DELETE", "-H", "X-Quorvane-Confirm: delete"}).body,
            "Unable to remove path (directories must be empty)\n");
  EXPECT_EQ(curl(kPeer, "/?path=dir/moved.bin", {"-X", "DELETE", "-H", "X-Quorvane-Confirm: delete"}).status, 204);
  EXPECT_EQ(curl(kPeer, "/?path=dir", {"-X", "DELETE", "-H", "X-Quorvane-Confirm: delete"}).status, 204);

  // The control plane goes away: every request is refused, the server stays.
  plane_->adminJson("POST", "/admin/faults", "{\"path\":\"/api/agent/peers\",\"status\":503,\"times\":0}");
  EXPECT_EQ(curl(kPeer, "/").body, "Unauthorized device\n");
  plane_->adminJson("DELETE", "/admin/faults");
  EXPECT_EQ(curl(kPeer, "/").status, 200);

  server->signal(SIGINT);
  auto done = server->wait(15s);
  EXPECT_EQ(done.exitCode, 0) << done.err;
  std::regex logLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO (file\.transfer|file\.operation) operation=(download|upload|delete)\n)");
  std::string err = done.err;
  int lines = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), logLine), end; it != end; ++it) ++lines;
  EXPECT_EQ(lines, 4) << err;  // one download, one upload, two deletes
  EXPECT_EQ(std::regex_replace(err, logLine, ""), "") << err;
}

// A slow control plane with calls queued and in flight (for connections
// still open and for some already closed) does not hold up Ctrl+C: the
// process ends within the shutdown limit, with success.
TEST_F(FilesServeNs, InterruptEndsPromptlyWhateverCallsAreQueued) {
  auto server = startServer();
  plane_->adminJson("POST", "/admin/faults",
        R"({"path":"/api/agent/peers","status":200,"body":"{\"peers\":[]}","delay_ms":15000,"times":0})");
  std::vector<int> open;
  for (int i = 0; i < 40; ++i) {
    const int fd = sendHead(kOther);
    ASSERT_GE(fd, 0) << i;
    if (i % 4 == 0) {
      ::close(fd);
    } else {
      open.push_back(fd);
    }
  }
  usleep(500000);  // let the calls start and queue up
  server->signal(SIGINT);
  auto done = server->wait(8s);  // 5 s shutdown limit and some slack
  EXPECT_FALSE(done.timedOut) << "still running after the interrupt";
  EXPECT_EQ(done.exitCode, 0) << done.err;
  for (int fd : open) ::close(fd);
  plane_->adminJson("DELETE", "/admin/faults");
}

// A peer that goes away in the middle of a download fails that download
// only: the process survives writing to the closed connection and serves
// the next request. The peer ends its side first (so the server's next
// write meets a connection the peer has closed for good), then closes with
// the answer unread.
TEST_F(FilesServeNs, PeerGoneMidDownloadLeavesTheServerRunning) {
  testkit::writeFile(share_ / "big.bin", std::string(64 << 20, 'b'));
  auto server = startServer();
  for (int i = 0; i < 3; ++i) {
    const int fd = sendHead(kPeer, "/?path=big.bin");
    ASSERT_GE(fd, 0) << i;
    pollfd p{fd, POLLIN, 0};
    char first[4096];
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << i;  // the answer has begun
    EXPECT_GT(::read(fd, first, sizeof first), 0) << i;
    ::shutdown(fd, SHUT_WR);
    usleep(200000);
    ::close(fd);
  }
  usleep(500000);  // the server's writes meet the closed connections
  EXPECT_EQ(curl(kPeer, "/").status, 200) << "the server died: " << server->err();
  server->signal(SIGINT);
  auto done = server->wait(20s);
  EXPECT_EQ(done.signal, 0);
  EXPECT_EQ(done.exitCode, 0) << done.err;
}

// A second Ctrl+C ends the process at once, even while the graceful
// shutdown still waits for a transfer.
TEST_F(FilesServeNs, SecondInterruptEndsAtOnce) {
  testkit::writeFile(share_ / "big.bin", std::string(64 << 20, 'b'));
  auto server = startServer();
  const auto part = tmp_ / "part.bin";
  Child download({"/usr/bin/curl", "-s", "--interface", kPeer, "-H", "X-Quorvane-Protocol: 1", "--limit-rate", "1M",
                  "-o", part.string(), "http://" + kMesh + ":8090/?path=big.bin"});
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    started = fs::exists(part) && fs::file_size(part) > 0;
    if (!started) usleep(10000);
  }
  ASSERT_TRUE(started);
  server->signal(SIGINT);
  usleep(300000);
  EXPECT_TRUE(server->running()) << "the graceful shutdown lets the download go on";
  server->signal(SIGINT);
  auto done = server->wait(2s);
  EXPECT_FALSE(done.timedOut) << "the second interrupt did not end the process";
  EXPECT_EQ(done.signal, SIGINT);
  download.signal(SIGKILL);
}

TEST_F(FilesServeNs, KilledDuringUploadLeavesNoTargetName) {
  auto server = startServer();
  testkit::writeFile(tmp_ / "slow.bin", std::string(2 << 20, 's'));
  // A slow upload: about 2 s at this rate, cut off after the server died.
  Child upload({"/usr/bin/curl", "-s", "--interface", kPeer, "-H", "X-Quorvane-Protocol: 1", "-H", "Expect:",
                "--limit-rate", "1M", "-T", (tmp_ / "slow.bin").string(), "http://" + kMesh + ":8090/?path=slow.bin"});
  // Bounded wait until the temporary upload name exists.
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    for (const auto& e : fs::directory_iterator(share_)) started |= e.path().filename().string().starts_with(".qzv-");
    if (!started) usleep(10000);
  }
  EXPECT_TRUE(started);
  server->signal(SIGKILL);
  server->wait(10s);
  upload.wait(30s);
  EXPECT_FALSE(fs::exists(share_ / "slow.bin"));
}

// Under a service manager the unit is ready only once the listener is open:
// the first request right after READY=1 is served.
TEST_F(FilesServeNs, ReportsReadyOnceListening) {
  testkit::NotifySocket notify;
  ASSERT_TRUE(notify.valid());
  auto env = env_;
  env.push_back(notify.env());
  Child server({testkit::agentBin(), "files-serve", "-state", state_, "-root", share_.string(), "-allow-device",
                "peer-allowed"},
               env);
  ASSERT_EQ(notify.next(20s), "READY=1") << server.err();
  EXPECT_EQ(notify.next(2s), "STATUS=sharing on " + kMesh + ":8090");
  EXPECT_EQ(curl(kPeer, "/").status, 200);
  server.signal(SIGINT);
  auto r = server.wait(20s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kBanner);
}

TEST_F(FilesServeNs, StartFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string fault;  // armed on the peer list before the run
    std::string err;
    std::string out;
  } cases[] = {
      {{"-root", share_.string()}, "", "both -root and -allow-device are required\n", ""},
      {{"-root", share_.string(), "-allow-device="}, "", "both -root and -allow-device are required\n", ""},
      {{"-state", (tmp_ / "missing.json").string(), "-root", share_.string(), "-allow-device", "x"}, "",
       "enroll and approve this device first\n", ""},
      {{"-state", state_, "-root", share_.string(), "-allow-device", "x"},
       R"({"path":"/api/agent/peers","status":200,"body":"{\"address\":\"10.20.3.4\",\"peers\":[]}"})",
       "unexpected mesh address\n", ""},
      {{"-state", state_, "-root", share_.string(), "-allow-device", "x"},
       R"({"path":"/api/agent/peers","status":200,"body":"{\"address\":\"10.2030.0.1\"}"})",
       "unexpected mesh address\n", ""},
      {{"-state", state_, "-root", (tmp_ / "nope").string(), "-allow-device", "x"}, "",
       "open " + (tmp_ / "nope").string() + ": No such file or directory\n", ""},
      {{"-state", state_, "-root", share_.string(), "-allow-device", "x"},
       R"({"path":"/api/agent/peers","status":200,"body":"{\"address\":\"10.203.99.99\"}"})",
       "listen tcp 10.203.99.99:8090: Cannot assign requested address\n",
       "Sharing one configured root on 10.203.99.99:8090 only to the explicitly allowed approved peer. "
       "WireGuard must be connected. Press Ctrl+C to stop.\n"},
  };
  for (const auto& c : cases) {
    plane_->adminJson("DELETE", "/admin/faults");
    if (!c.fault.empty()) plane_->adminJson("POST", "/admin/faults", c.fault);
    std::vector<std::string> argv = {testkit::agentBin(), "files-serve"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(argv, {}, env_, 30s);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
}  // namespace quorvane
