// `call` against the local stand-in control plane: many threads at once on
// one transport, with connections reused, and what a fresh handle per call
// costs in handshakes.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>
#include <vector>

#include "internal/controlplane/answers.hpp"
#include "internal/controlplane/call.hpp"
#include "tests/testkit/env_guard.hpp"
#include "tests/testkit/freed_memory.hpp"
#include "tests/testkit/plane.hpp"

namespace quorvane::controlplane {
namespace {

namespace json = boost::json;

class Stand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plane_.ready()) << plane_.child().err();
    api_ = plane_.api();
    env_.set("SSL_CERT_FILE", plane_.ca().c_str());
    env_.clearProxies();

    const std::string token = plane_.mintToken();
    const json::value body = json::object{{"endpoint", ""}, {"name", "t"}, {"public_key", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="}};
    EnrollAnswer answer;
    auto r = call(api_, "/api/enroll", Secret(token), &body, answer);
    ASSERT_TRUE(r) << r.error().message;
    credential_ = std::move(answer.credential);
    plane_.approve(answer.id, "10.203.1.2");
  }

  json::value admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return plane_.adminJson(method, path, body);
  }

  std::int64_t stat(const char* name) { return plane_.stats().at(name).as_int64(); }

  testkit::Plane plane_;
  testkit::EnvGuard env_;
  std::string api_;
  Secret credential_;
};

TEST_F(Stand, ConcurrentCallsShareFewConnections) {
  constexpr int kThreads = 4, kCalls = 10;
  Transport transport;
  const auto handshakes = stat("handshakes");
  const auto requests = stat("requests");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        MeshSnapshot snap;
        if (call(transport, api_, "/api/agent/peers", credential_, nullptr, snap) && snap.address == "10.203.1.2")
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_EQ(stat("requests") - requests, kThreads * kCalls);
  // At most one connection per handle in use at the same time.
  EXPECT_LE(stat("handshakes") - handshakes, kThreads);
  EXPECT_GE(stat("handshakes") - handshakes, 1);
}

TEST_F(Stand, FreshHandlesDoNotReuse) {
  const struct {
    bool reuse;
    std::int64_t handshakes;
  } cases[] = {{true, 1}, {false, 5}};
  for (const auto& c : cases) {
    Transport transport(c.reuse);
    const auto before = stat("handshakes");
    for (int i = 0; i < 5; ++i) {
      MeshSnapshot snap;
      auto r = call(transport, api_, "/api/agent/peers", credential_, nullptr, snap);
      ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(stat("handshakes") - before, c.handshakes) << "reuse=" << c.reuse;
  }
}

TEST_F(Stand, AnswerLimitBoundary) {
  // The stand-in pads its answer to a given size: '{"address":"10.203.0.9","pad":"' + N + '"}'.
  constexpr std::int64_t kOverhead = 33;
  const struct {
    std::int64_t total;
    const char* want;  // "" = success
  } cases[] = {{kAnswerLimit, ""}, {kAnswerLimit + 1, "unexpected EOF"}, {kAnswerLimit + 70000, "unexpected EOF"}};
  for (const auto& c : cases) {
    admin("POST", "/admin/faults",
          json::serialize(json::object{{"path", "/api/agent/peers"}, {"status", 200}, {"body", ""},
                                       {"pad_bytes", c.total - kOverhead}, {"times", 1}}));
    MeshSnapshot snap;
    auto r = call(api_, "/api/agent/peers", credential_, nullptr, snap);
    EXPECT_EQ(r ? std::string() : r.error().message, c.want) << c.total;
    if (r) {
      EXPECT_EQ(snap.address, "10.203.0.9");
    }
  }
}

TEST_F(Stand, ControlCharactersInTheCredentialAreNeverSent) {
  const auto before = stat("requests");
  const std::string creds[] = {"a\r\nX-Injected: 1", std::string("a\0b", 3), "a\x7f"};
  for (const auto& cred : creds) {
    MeshSnapshot snap;
    auto r = call(api_, "/api/agent/peers", Secret(cred), nullptr, snap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kCannotReach);
  }
  EXPECT_EQ(stat("requests"), before);
}

// The Authorization line exists twice during a call: the transport's own
// buffer and the copy libcurl keeps in its header list. Both are wiped.
std::string wantedLine;
int wipedLines = 0;

TEST_F(Stand, BothCopiesOfTheAuthorizationLineAreWiped) {
  wantedLine = "Authorization: Bearer " + std::string(credential_.view());
  wipedLines = 0;
  setWipeObserver([](std::string_view bytes) {
    if (bytes.starts_with(wantedLine)) ++wipedLines;
  });
  MeshSnapshot snap;
  auto r = call(api_, "/api/agent/peers", credential_, nullptr, snap);
  setWipeObserver(nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(wipedLines, 2);
}

// An enrollment answer carries the device's credential: from libcurl's
// hands to the answer record it leaves no copy unwiped in freed memory.
TEST_F(Stand, TheCredentialInAnAnswerLeavesNoUnwipedCopy) {
  constexpr std::string_view kMarker = "answered-credential-0123456789";
  admin("POST", "/admin/faults",
        json::serialize(json::object{{"path", "/api/enroll"}, {"status", 200}, {"times", 1},
                                     {"body", R"({"id":"d","credential":"answered-credential-0123456789","address":"a"})"}}));
  const json::value body = json::object{{"endpoint", ""}, {"name", "t"}, {"public_key", "k"}};
  const Secret token(std::string(43, 't'));
  testkit::FreedMemoryScan scan(kMarker);
  {
    EnrollAnswer answer;
    auto r = call(api_, "/api/enroll", token, &body, answer);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(answer.credential.view(), kMarker);
  }
  EXPECT_EQ(scan.found(), 0);
}

// stop() ends an exchange that is waiting for a slow control plane well
// before its 20 s limit, and every later call fails without traffic.
TEST_F(Stand, StopEndsCallsInProgressAndRefusesLaterOnes) {
  admin("POST", "/admin/faults",
        R"({"path":"/api/agent/peers","status":200,"body":"{}","delay_ms":15000,"times":0})");
  Transport transport;
  const auto start = stat("requests");
  Result<void> inFlight;
  std::atomic<bool> ended{false};
  std::thread caller([&] {
    MeshSnapshot snap;
    inFlight = call(transport, api_, "/api/agent/peers", credential_, nullptr, snap);
    ended = true;
  });
  // Bounded wait until the stand-in holds the request.
  for (int i = 0; i < 500 && stat("requests") == start; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended.load());
  const auto stopAt = std::chrono::steady_clock::now();
  transport.stop();
  caller.join();
  // Far below the 15 s the stand-in would take to answer.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
  ASSERT_FALSE(inFlight);
  EXPECT_EQ(inFlight.error().message, kCannotReach);

  const auto before = stat("requests");
  MeshSnapshot snap;
  auto later = call(transport, api_, "/api/agent/peers", credential_, nullptr, snap);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, kCannotReach);
  EXPECT_EQ(stat("requests"), before);
  admin("DELETE", "/admin/faults");
}

}  // namespace
}  // namespace quorvane::controlplane
