// The world of the files-serve whole-program tests: the mesh address must
// exist on an interface, so these tests run as root inside a private
// network namespace. An outer test re-runs this program under `unshare -n`
// with a filter for an inner suite; the inner suites' fixture (FilesServeNs)
// sets up lo with the mesh and peer addresses, the stand-in control plane
// (restartable: it keeps its state), an enrolled device approved at the
// mesh address, two peers and an empty share folder. Nothing leaves the
// namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/testkit/emulation.hpp"
#include "tests/testkit/built_paths.hpp"
#include "tests/testkit/plane.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane::filesns {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Child;
using testkit::runProcess;

inline constexpr const char* kInnerEnv = "QUORVANE_FILES_NETNS";
inline const std::string kMesh = "10.203.7.9";
inline const std::string kPeer = "10.203.7.10";
inline const std::string kOther = "10.203.7.11";
inline const std::string kBanner =
    "Sharing one configured root on 10.203.7.9:8090 only to the explicitly allowed approved peer. "
    "WireGuard must be connected. Press Ctrl+C to stop.\n";

// Runs the tests matching `filter` (an inner suite) in a fresh network
// namespace and expects them all to pass; skips without root.
inline void runInNetworkNamespace(const std::string& filter, std::chrono::seconds limit = 240s) {
  if (!testkit::isRoot()) GTEST_SKIP() << "needs root for a network namespace";
  if (runProcess({"/usr/bin/unshare", "-n", "/bin/true"}).exitCode != 0) GTEST_SKIP() << "unshare -n unavailable";
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  // unshare starts this program again, through the emulator when there is one.
  std::vector<std::string> argv = {"/usr/bin/unshare", "-n"};
  for (auto& a : testkit::spawnArgv({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter}))
    argv.push_back(std::move(a));
  auto r = runProcess(argv, {}, {std::string(kInnerEnv) + "=1"}, limit);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

struct Http {
  int status = 0;
  std::string body;
};

// curl from `from` with the protocol header and the given extra arguments.
inline Http curl(const std::string& from, const std::string& target, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "20", "--interface", from,
                                   "-H", "X-Quorvane-Protocol: 1", "-w", "\n@@%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://" + kMesh + ":8090" + target);
  auto r = runProcess(argv, {}, {}, 30s);
  Http h;
  auto at = r.out.rfind("\n@@");
  if (at == std::string::npos) return h;
  h.status = std::atoi(r.out.c_str() + at + 3);
  h.body = r.out.substr(0, at);
  return h;
}

// A raw connection from `from` to the file server; -1 on failure.
inline int connectFrom(const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(8090);
  ::inet_pton(AF_INET, kMesh.c_str(), &server.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw connection from `from` that sends one request head (for `target`)
// with the protocol header and leaves the answer unread; -1 on failure.
inline int sendHead(const std::string& from, const std::string& target = "/?path=.") {
  const int fd = connectFrom(from);
  if (fd < 0) return -1;
  const std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Quorvane-Protocol: 1\r\n\r\n";
  if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class FilesServeNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInnerEnv) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"/usr/sbin/ip", "link", "set", "lo", "up"},
             {"/usr/sbin/ip", "addr", "add", kMesh + "/32", "dev", "lo"},
             {"/usr/sbin/ip", "addr", "add", kPeer + "/32", "dev", "lo"},
             {"/usr/sbin/ip", "addr", "add", kOther + "/32", "dev", "lo"}}) {
      runProcess(cmd);
    }
    plane_ = std::make_unique<testkit::Plane>(true);
    ASSERT_TRUE(plane_->ready()) << plane_->child().err();
    env_ = plane_->agentEnv(tmp_.path());
    env_.push_back("TZ=UTC");
    state_ = (tmp_ / "device.json").string();
    ASSERT_FALSE(plane_->enrollApproved(tmp_.path(), state_, "laptop", kMesh).empty());
    plane_->addPeer("peer-allowed", kPeer);
    plane_->addPeer("peer-other", kOther);
    share_ = tmp_ / "share";
    fs::create_directory(share_);
  }

  std::unique_ptr<Child> startServer() {
    auto c = std::make_unique<Child>(
        std::vector<std::string>{testkit::agentBin(), "files-serve", "-state", state_, "-root", share_.string(),
                                 "-allow-device", "peer-allowed"},
        env_);
    EXPECT_TRUE(c->waitForOutput("Press Ctrl+C to stop.", 20s)) << c->err();
    // The banner comes before listening; wait until a request is answered.
    for (int i = 0; i < 200 && curl(kPeer, "/", {"--max-time", "1"}).status == 0; ++i) usleep(20000);
    return c;
  }

  testkit::TempDir tmp_;
  // Started once lo is up in the namespace; keeps its state, so that a
  // test may restart it.
  std::unique_ptr<testkit::Plane> plane_;
  std::string state_;
  std::vector<std::string> env_;
  fs::path share_;
};

}  // namespace quorvane::filesns
