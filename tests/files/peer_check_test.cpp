// The peer check of files-serve as a whole: the file server, the peer
// authorizer with its blocking calls, and a control plane that answers
// the peer list late on purpose, so that the client's moves happen while
// the check is still waiting.
#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "internal/base/blocking_calls.hpp"
#include "internal/controlplane/device.hpp"
#include "internal/files/peer_authorizer.hpp"
#include "tests/files/harness.hpp"
#include "tests/testkit/env_guard.hpp"
#include "tests/testkit/plane.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A PUT announcing 1000 bytes that sends 400 and then ends its sending
// side (as `nc -N` does) is still waiting for its answer: it is authorized
// as usual and told its upload is incomplete, whether the half-close
// arrives before or after the peer list.
TEST(PeerCheck, HalfClosedClientIsAnsweredNotRefused) {
  testkit::Plane plane;
  ASSERT_TRUE(plane.ready());
  testkit::EnvGuard env;
  env.set("SSL_CERT_FILE", plane.ca().c_str());
  env.clearProxies();
  // The list names this client's address for the allowed device, and comes
  // several peer checks after the request.
  const auto armed = plane.adminCall(
      "POST", "/admin/faults",
      R"({"path":"/api/agent/peers","status":200,"delay_ms":600,"times":0,)"
      R"("body":"{\"address\":\"10.203.0.9\",\"peers\":[{\"id\":\"dev\",\"address\":\"127.0.0.1\"}]}"})");
  ASSERT_EQ(armed.status, 200) << armed.body;

  BlockingCalls calls(2, 8);
  const std::string origin = plane.api();
  files::TestServer srv(files::peerAuthorizer(
      [&origin](const std::string& host) { return controlplane::listsPeerAt(origin, Secret("cred"), "dev", host); },
      calls));
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
  const std::string raw =
      "PUT /?path=up.bin HTTP/1.1\r\nHost: x\r\nX-Quorvane-Protocol: 1\r\nContent-Length: 1000\r\n\r\n" +
      std::string(400, 'u');
  asio::write(s, asio::buffer(raw));
  s.shutdown(tcp::socket::shutdown_send);
  files::Reply r = files::readReply(s);
  EXPECT_EQ(r.status, 400u) << "403 would refuse the device; no answer would drop the client";
  EXPECT_EQ(r.body, "Incomplete upload\n");
  EXPECT_FALSE(std::filesystem::exists(srv.root() / "up.bin"));
  srv.stop();
  calls.stop();
  EXPECT_TRUE(calls.drain(10s));
}

}  // namespace
}  // namespace quorvane
