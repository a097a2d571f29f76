/*
 * Checks how a control-plane origin becomes the tunnel's WebSocket address, and that a session
 * given an unusable origin ends with an error before it announces anything.
 */
#include "internal/tunnel/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace quorvane::tunnel {
namespace {

TEST(GatewayAddress, KeepsHostAndPortAndFormEncodesTheId) {
  // Unreserved bytes stay as they are, a space becomes + and the other bytes here turn into
  // percent escapes one by one: the UTF-8 pair C3 A9 gives %C3%A9, and a literal + gives %2B.
  struct Case {
    const char* origin;
    const char* id;
    const char* want;
  } cases[] = {
      {"https://cp.example", "a b", "wss://cp.example/api/agent/tunnel?id=a+b"},
      {"https://cp.example:8443", "web&x=1", "wss://cp.example:8443/api/agent/tunnel?id=web%26x%3D1"},
      {"HTTPS://127.0.0.1:9", "A-z_0.9~", "wss://127.0.0.1:9/api/agent/tunnel?id=A-z_0.9~"},
      {"https://[::1]:7", "\xC3\xA9/+", "wss://[::1]:7/api/agent/tunnel?id=%C3%A9%2F%2B"},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayAddress(c.origin, c.id), c.want) << c.origin;
}

TEST(TunnelSession, RefusesABadOriginBeforeConnecting) {
  const char* origins[] = {"https://cp.example/", "http://cp.example", "https://u@cp.example",
                           "https://cp.example?x", "https://cp.example#", "cp.example", ""};
  asio::io_context io;
  auto agent = std::make_shared<Agent>();
  auto transport = httpx::LocalTransport::create(io.get_executor(), false, "127.0.0.1:9", "127.0.0.1");
  ASSERT_TRUE(transport);
  agent->transport = std::move(*transport);
  for (const char* origin : origins) {
    bool announced = false;
    SessionSettings settings;
    settings.announce = [&](std::string_view) { announced = true; };
    auto done = asio::co_spawn(io, tunnelSession(agent, "web", origin, Secret("secret"), settings),
                               asio::use_future);
    // run() leaves the context stopped once it is out of work; without restart() the next origin's
    // session would never run and done.get() would block.
    io.restart();
    io.run();
    EXPECT_EQ(done.get().message, "invalid control-plane origin") << origin;
    EXPECT_FALSE(announced);
  }
}

}  // namespace
}  // namespace quorvane::tunnel
