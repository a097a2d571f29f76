// Whole-program fault injection: the built agent keeps working while the
// things around it fail at random points of a long series of requests.
//
// Tunnel: requests go through the stand-in's public port and the agent to a
// local application that echoes each request's target and body, while the
// test kills (SIGKILL, then a restart on the same ports and state) or
// stalls (SIGSTOP for a bounded time) the stand-in, which is both the
// control plane and the gateway, and crashes and restarts the application.
// Failures during a fault are allowed; an answer with another request's
// bytes never is; the agent must stay up, serve again after every fault and
// exit 0 on Ctrl+C.
//
// Files: a series of uploads (some large and slowed down, so that faults
// hit them in flight, some cut off by the client in the middle of the body)
// to files-serve while the control plane it asks about every request is
// killed and restarted or stalled. Afterwards the share holds only complete
// files, each with exactly the bytes sent under its name, no temporary
// upload names, and the server still serves.
//
// Every run draws its faults from a seeded generator: the seed is printed
// with every failure, and QUORVANE_FAULT_SEED=N repeats a run. Counts and
// waits are bounded, so a run ends in well under a minute.
#include <signal.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/e2e/files_ns.hpp"
#include "tests/testkit/local_app.hpp"
#include "tests/testkit/built_paths.hpp"
#include "tests/testkit/plane.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testkit::Child;

const std::string kBanner =
    "Tunnel agent connected. HTTPS terminates at the gateway; this is not end-to-end encryption.\n";

// The run's seed: QUORVANE_FAULT_SEED when set, else drawn.
unsigned faultSeed() {
  if (const char* s = std::getenv("QUORVANE_FAULT_SEED")) return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

// What the application answers to a request for `target` with `body`.
std::string echoOf(const std::string& target, const std::string& body) {
  return "target=" + target + "\nbody=" + body;
}

// The local application's answer: echoOf(the request's target, its body),
// head and first half of the body in one write and the rest in a second
// write a moment later, so that a crash can also land in the middle of an
// answer. Connections stay open.
testkit::AppReply echoAnswer(const std::string& raw) {
  http::request_parser<http::string_body> p;
  p.eager(true);
  p.body_limit(1 << 20);
  boost::system::error_code ec;
  p.put(asio::buffer(raw), ec);
  if (ec || !p.is_done()) return {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"};
  const auto& req = p.get();
  const std::string body = echoOf(std::string(req.target()), req.body());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  testkit::AppReply r;
  r.bytes = head + body.substr(0, body.size() / 2);
  r.extra = body.substr(body.size() / 2);
  r.extraDelay = 2ms;
  return r;
}

// The outcome of the request series, shared by the client threads.
struct Tally {
  std::mutex mu;
  std::vector<std::string> wrong;  // answers with bytes that were not this request's
  std::atomic<int> answered{0};    // correct answers
  std::atomic<int> failed{0};      // failures (allowed during faults)
  std::atomic<int> attempts{0};
};

// Judges one request's outcome: a complete 200 answer must be exactly this
// request's echo; anything else (an error status, a cut answer, no answer)
// is a failure, and may carry no byte of another request's answer.
void judge(Tally& t, const std::string& id, const std::string& expected, const testkit::CurlResult& r) {
  const bool complete = r.exitCode == 0 && r.status == 200;
  if (complete && r.body == expected) {
    ++t.answered;
    return;
  }
  ++t.failed;
  bool foreign;
  if (r.status == 200) {
    foreign = complete || !expected.starts_with(r.body);  // a cut answer is a prefix of its own
  } else {
    // Error answers come from the agent or the gateway and carry no
    // application bytes at all.
    foreign = r.body.find("target=") != std::string::npos;
  }
  if (foreign) {
    std::lock_guard lock(t.mu);
    t.wrong.push_back(id + ": status " + std::to_string(r.status) + ", curl " + std::to_string(r.exitCode) +
                      ", body \"" + r.body.substr(0, 200) + "\"");
  }
}

enum class Fault { killPlane, stallPlane, crashApp };

const char* nameOf(Fault f) {
  switch (f) {
    case Fault::killPlane: return "stand-in killed and restarted";
    case Fault::stallPlane: return "stand-in stalled";
    case Fault::crashApp: return "application crashed and restarted";
  }
  return "?";
}

TEST(Faults, TunnelServesThroughKillsAndStallsWithoutMixingAnswers) {
  const unsigned seed = faultSeed();
  SCOPED_TRACE("QUORVANE_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  testkit::Plane plane(true);
  ASSERT_TRUE(plane.ready());
  testkit::TempDir home;
  const std::string state = (home / "device.json").string();
  ASSERT_FALSE(plane.enrollApproved(home.path(), state).empty());
  testkit::LocalApp app(echoAnswer);
  auto agent = std::make_unique<Child>(
      std::vector<std::string>{testkit::agentBin(), "tunnel", "-state", state, "-id", "web", "-local",
                               "http://127.0.0.1:" + std::to_string(app.port())},
      plane.agentEnv(home.path()));
  ASSERT_TRUE(agent->waitForOutput(kBanner, 20s, true)) << agent->err();

  // The faults, in a seeded order, each after an equal share of the answers.
  std::vector<Fault> faults = {Fault::killPlane, Fault::killPlane, Fault::killPlane,
                               Fault::stallPlane, Fault::stallPlane, Fault::stallPlane, Fault::stallPlane,
                               Fault::crashApp, Fault::crashApp, Fault::crashApp, Fault::crashApp,
                               Fault::crashApp};
  std::shuffle(faults.begin(), faults.end(), rng);
  constexpr int kAnswers = 200, kClients = 4, kMaxAttempts = 2000;
  const auto deadline = std::chrono::steady_clock::now() + 100s;

  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  // Every way out of the test stops and joins the clients first.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{stop, clients};
  // Read once here: restart() rewrites the plane's addresses (to the same
  // values) while the clients run.
  const std::string publicOrigin = plane.publicOrigin();
  for (int c = 0; c < kClients; ++c) {
    const unsigned clientSeed = seed + 1 + static_cast<unsigned>(c);
    clients.emplace_back([&, clientSeed] {
      std::mt19937 r(clientSeed);
      while (!stop && tally.answered < kAnswers && std::chrono::steady_clock::now() < deadline) {
        const int n = tally.attempts++;
        if (n >= kMaxAttempts) break;
        const std::string id = "rq" + std::to_string(n);
        std::string body = id + ":";
        const int len = std::uniform_int_distribution<int>(1, 3000)(r);
        for (int i = 0; i < len; ++i) body += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(r));
        const std::string target = "/r/" + id;
        auto res = testkit::curl({"-X", "POST", "-H", "Content-Type: text/plain", "--data-binary", body,
                                  publicOrigin + target},
                                 {}, 5s);
        judge(tally, id, echoOf(target, body), res);
        if (!(res.exitCode == 0 && res.status == 200)) std::this_thread::sleep_for(100ms);
      }
    });
  }

  int kills = 0;
  for (std::size_t i = 0; i < faults.size() && !HasFatalFailure(); ++i) {
    const Fault f = faults[i];
    SCOPED_TRACE("fault " + std::to_string(i) + ": " + nameOf(f));
    const int at = static_cast<int>((i + 1) * kAnswers / (faults.size() + 1));
    while (tally.answered < at && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(between(0, 200)));
    switch (f) {
      case Fault::killPlane:
        ++kills;
        ASSERT_TRUE(plane.restart()) << plane.child().err();
        break;
      case Fault::stallPlane:
        plane.child().signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(between(200, 1500)));
        plane.child().signal(SIGCONT);
        break;
      case Fault::crashApp:
        app.crash();
        std::this_thread::sleep_for(std::chrono::milliseconds(between(0, 600)));
        ASSERT_TRUE(app.start()) << "the application cannot listen again on port " << app.port();
        break;
    }
    // Served again within the agent's reconnect delays (1, 2, 4, 8 s after
    // the kills so far) plus a margin.
    const int before = tally.answered;
    const auto limit = std::chrono::steady_clock::now() + 25s;
    while (tally.answered == before && tally.answered < kAnswers && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(tally.answered > before || tally.answered >= kAnswers) << "nothing was served after the fault";
    ASSERT_TRUE(agent->running()) << "the agent ended: " << agent->err();
  }
  while (tally.answered < kAnswers && tally.attempts < kMaxAttempts && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& t : clients) t.join();

  std::printf("tunnel fault series, seed %u: %d answered, %d failed, %d attempts, %zu faults\n", seed,
              tally.answered.load(), tally.failed.load(), tally.attempts.load(), faults.size());
  for (const auto& w : tally.wrong) ADD_FAILURE() << "an answer with bytes of another request: " << w;
  EXPECT_GE(tally.answered, kAnswers) << tally.failed << " failures in " << tally.attempts << " attempts";
  ASSERT_TRUE(agent->running()) << "the agent ended: " << agent->err();
  agent->signal(SIGINT);
  auto end = agent->wait(10s);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  // Reconnected after every kill: one banner per session.
  std::size_t banners = 0;
  for (auto at = end.err.find(kBanner); at != std::string::npos; at = end.err.find(kBanner, at + 1)) ++banners;
  EXPECT_GE(banners, static_cast<std::size_t>(kills) + 1) << end.err;
}

// Runs the upload series in a fresh network namespace (files_ns.hpp).
TEST(Faults, UploadsInPrivateNetworkNamespace) { filesns::runInNetworkNamespace("FaultsFilesNs.*", 150s); }

class FaultsFilesNs : public filesns::FilesServeNs {};

// Sends the head of a PUT of `content` to `name` and part of its body, then
// closes the connection (half the time with a reset).
void cutUpload(const std::string& name, const std::string& content, std::size_t sent, bool reset) {
  const int fd = filesns::connectFrom(filesns::kPeer);
  ASSERT_GE(fd, 0);
  std::string bytes = "PUT /?path=" + name + " HTTP/1.1\r\nHost: x\r\nX-Quorvane-Protocol: 1\r\nContent-Length: " +
                      std::to_string(content.size()) + "\r\n\r\n" + content.substr(0, sent);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may have answered (403) and closed already
    done += static_cast<std::size_t>(n);
  }
  std::this_thread::sleep_for(50ms);
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
}

TEST_F(FaultsFilesNs, UploadsLeaveOnlyCompleteFilesThroughControlPlaneFaultsAndCuts) {
  namespace fs = std::filesystem;
  const unsigned seed = faultSeed();
  SCOPED_TRACE("QUORVANE_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // The uploads, each to a name of its own with content of its own.
  struct Upload {
    std::string name;
    std::string content;
    bool cut = false;   // sent in part only, then the connection is closed
    bool large = false; // slowed down so that faults hit it in flight
    int status = 0;
  };
  std::vector<Upload> uploads;
  for (int i = 0; i < 45; ++i) {
    Upload u;
    u.name = "up-" + std::to_string(i) + ".bin";
    u.cut = i % 5 == 4;
    u.large = i % 3 == 0;
    const std::size_t size = u.large ? between(1 << 20, 3 << 20) : between(1, 64 << 10);
    u.content.resize(size);
    for (auto& c : u.content) c = static_cast<char>(between(0, 255));
    uploads.push_back(std::move(u));
  }
  std::shuffle(uploads.begin(), uploads.end(), rng);
  for (auto& u : uploads) {
    if (!u.cut) testkit::writeFile(tmp_ / u.name, u.content);
  }
  std::vector<std::size_t> cutAt(uploads.size());
  std::vector<int> resets(uploads.size());
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    cutAt[i] = static_cast<std::size_t>(between(0, static_cast<int>(uploads[i].content.size()) - 1));
    resets[i] = between(0, 1);
  }

  auto server = startServer();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{workers};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < uploads.size(); i = next++) {
        Upload& u = uploads[i];
        if (u.cut) {
          cutUpload(u.name, u.content, cutAt[i], resets[i] != 0);
          continue;
        }
        std::vector<std::string> args{"-H", "Expect:", "-T", (tmp_ / u.name).string()};
        if (u.large) args.insert(args.end(), {"--limit-rate", "4M"});
        u.status = filesns::curl(filesns::kPeer, "/?path=" + u.name, args).status;
      }
    });
  }

  // Faults at random moments while the uploads run: the control plane
  // killed and restarted, or stalled for a bounded time.
  int faults = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (next < uploads.size() && faults < 12 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(between(100, 400)));
    if (between(0, 2) == 0) {
      SCOPED_TRACE("control plane killed and restarted");
      ASSERT_TRUE(plane_->restart()) << plane_->child().err();
    } else {
      plane_->child().signal(SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(between(200, 1200)));
      plane_->child().signal(SIGCONT);
    }
    ++faults;
    ASSERT_TRUE(server->running()) << "the server ended: " << server->err();
  }
  for (auto& t : workers) t.join();
  EXPECT_GT(faults, 0);

  // Only complete files, each with its own bytes; no temporary names. A
  // cut connection's temporary file may take a moment to go.
  auto leftovers = [&] {
    std::vector<std::string> temp;
    for (const auto& e : fs::directory_iterator(share_)) {
      if (e.path().filename().string().starts_with(".qzv-")) temp.push_back(e.path().filename().string());
    }
    return temp;
  };
  for (int i = 0; i < 100 && !leftovers().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  std::map<std::string, const Upload*> byName;
  for (const auto& u : uploads) byName[u.name] = &u;
  int created = 0;
  for (const auto& e : fs::directory_iterator(share_)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".qzv-")) continue;
    auto it = byName.find(name);
    if (it == byName.end()) {
      ADD_FAILURE() << "a file nobody uploaded: " << name;
      continue;
    }
    const Upload& u = *it->second;
    EXPECT_FALSE(u.cut) << name << ": its body never arrived whole";
    EXPECT_TRUE(testkit::readFile(e.path()) == u.content) << name << ": not the bytes sent under this name";
  }
  for (const auto& u : uploads) {
    if (u.status == 201) {
      ++created;
      EXPECT_TRUE(fs::exists(share_ / u.name)) << u.name << " was answered 201";
    }
  }
  EXPECT_GT(created, 0);
  std::map<int, int> statuses;
  for (const auto& u : uploads) ++statuses[u.cut ? -1 : u.status];
  std::string summary;
  for (auto [st, n] : statuses) summary += " " + (st < 0 ? std::string("cut") : std::to_string(st)) + ":" + std::to_string(n);
  std::printf("upload fault series, seed %u: %d faults, statuses%s\n", seed, faults, summary.c_str());

  // Still serving: once the control plane answers again, an upload and its
  // download succeed.
  ASSERT_TRUE(server->running()) << "the server ended: " << server->err();
  testkit::writeFile(tmp_ / "last.bin", "the last upload");
  int status = 0;
  for (int i = 0; i < 100 && status != 201; ++i) {
    status = filesns::curl(filesns::kPeer, "/?path=last.bin", {"-H", "Expect:", "-T", (tmp_ / "last.bin").string()}).status;
    if (status != 201) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 201);
  EXPECT_EQ(filesns::curl(filesns::kPeer, "/?path=last.bin").body, "the last upload");
  server->signal(SIGINT);
  auto end = server->wait(15s);
  EXPECT_EQ(end.exitCode, 0) << end.err;
}

}  // namespace
}  // namespace quorvane
