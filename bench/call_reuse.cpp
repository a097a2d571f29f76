// Measures what connection reuse saves in `call`: 100 sequential peer-list
// calls to the local stand-in control plane, once through the pooled
// transport (connections reused) and once with a fresh handle per call.
// Prints calls per second and the TLS handshakes the stand-in counted.
//
//   ninja -C build call_reuse && ./build/call_reuse
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "internal/controlplane/answers.hpp"
#include "internal/controlplane/call.hpp"
#include "tests/testkit/plane.hpp"

namespace {

namespace json = boost::json;
using namespace quorvane;

constexpr int kCalls = 100;

struct Figures {
  double callsPerSecond = 0;
  std::int64_t handshakes = 0;
  int failures = 0;
};

Figures measure(controlplane::Transport& transport, const testkit::Plane& plane, const Secret& credential) {
  const auto before = plane.stats().at("handshakes").as_int64();
  Figures f;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    controlplane::MeshSnapshot snap;
    if (!controlplane::call(transport, plane.api(), "/api/agent/peers", credential, nullptr, snap)) ++f.failures;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  f.callsPerSecond = kCalls / took.count();
  f.handshakes = plane.stats().at("handshakes").as_int64() - before;
  return f;
}

}  // namespace

int main() {
  testkit::Plane plane;
  if (!plane.ready()) {
    std::fprintf(stderr, "the stand-in did not start\n");
    return 1;
  }
  ::setenv("SSL_CERT_FILE", plane.ca().c_str(), 1);

  // Enroll and approve one device to get a working credential.
  const std::string token = plane.mintToken();
  const json::value body = json::object{{"endpoint", ""}, {"name", "bench"},
                                        {"public_key", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="}};
  controlplane::EnrollAnswer enrolled;
  if (auto r = controlplane::call(plane.api(), "/api/enroll", Secret(token), &body, enrolled); !r) {
    std::fprintf(stderr, "enrollment failed: %s\n", r.error().message.c_str());
    return 1;
  }
  plane.approve(enrolled.id);

  controlplane::Transport pooled(true), fresh(false);
  const Figures reuse = measure(pooled, plane, enrolled.credential);
  const Figures noReuse = measure(fresh, plane, enrolled.credential);
  std::printf("%d sequential calls of GET /api/agent/peers to the local stand-in\n", kCalls);
  std::printf("%-22s %12s %12s %9s\n", "transport", "calls/s", "handshakes", "failures");
  std::printf("%-22s %12.1f %12lld %9d\n", "pooled (reuse)", reuse.callsPerSecond,
              static_cast<long long>(reuse.handshakes), reuse.failures);
  std::printf("%-22s %12.1f %12lld %9d\n", "fresh handle per call", noReuse.callsPerSecond,
              static_cast<long long>(noReuse.handshakes), noReuse.failures);
  return reuse.failures + noReuse.failures == 0 ? 0 : 1;
}
