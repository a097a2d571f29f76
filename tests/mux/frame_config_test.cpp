// The frame header's byte layout and the settings' validity rules.
#include <gtest/gtest.h>

#include <functional>

#include "internal/mux/frame.hpp"
#include "internal/mux/config.hpp"
#include "tests/mux/wire_peer.hpp"

namespace quorvane::mux {
namespace {

// The 12 bytes are version, type, two of flags, four of stream id and four of length, highest byte
// first: id 0x01020304 becomes 1, 2, 3, 4 and length 0x00040000 becomes 0, 4, 0, 0.
TEST(FrameHeader, EncodesAndDecodesBigEndianFields) {
  struct Case {
    FrameHeader header;
    Bytes bytes;
  };
  // The last row has version 7 and type 9, which a session would refuse: encoding and decoding
  // carry the fields over without judging them.
  const Case cases[] = {
      {{0, 1, 0x0002, 2, 0}, {0, 1, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0}},
      {{0, 0, 0x0000, 0x01020304, 0x00040000}, {0, 0, 0, 0, 1, 2, 3, 4, 0, 4, 0, 0}},
      {{0, 2, 0x0001, 0, 0xfffffffe}, {0, 2, 0, 1, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xfe}},
      {{0, 3, 0x000f, 0xffffffff, 1}, {0, 3, 0, 0x0f, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1}},
      {{7, 9, 0xabcd, 0x80000000, 0x7f}, {7, 9, 0xab, 0xcd, 0x80, 0, 0, 0, 0, 0, 0, 0x7f}},
  };
  for (const auto& c : cases) {
    auto enc = encodeHeader(c.header);
    EXPECT_EQ(Bytes(reinterpret_cast<const std::uint8_t*>(enc.data()),
                    reinterpret_cast<const std::uint8_t*>(enc.data()) + enc.size()),
              c.bytes);
    EXPECT_EQ(decodeHeader(asSpan(c.bytes)), c.header);
  }
}

// The client core scripts build on these agent values, above all the 262144-byte window and the 5
// s close timeout, so changing one shifts their expected numbers.
TEST(TunnelConfig, AgentValuesAndValidityRules) {
  auto agent = mux::agentConfig();
  EXPECT_EQ(agent.acceptBacklog, 16);
  EXPECT_TRUE(agent.enableKeepAlive);
  EXPECT_EQ(agent.keepAliveInterval, std::chrono::seconds(10));
  EXPECT_EQ(agent.connectionWriteTimeout, std::chrono::seconds(10));
  EXPECT_EQ(agent.maxStreamWindowSize, 262144u);
  EXPECT_EQ(agent.streamOpenTimeout, std::chrono::seconds(5));
  EXPECT_EQ(agent.streamCloseTimeout, std::chrono::seconds(5));
  EXPECT_TRUE(mux::validate(agent).has_value());
  auto defaults = mux::protocolDefaults();
  EXPECT_EQ(defaults.acceptBacklog, 256);
  EXPECT_EQ(defaults.keepAliveInterval, std::chrono::seconds(30));
  EXPECT_EQ(defaults.streamOpenTimeout, std::chrono::seconds(75));
  EXPECT_EQ(defaults.streamCloseTimeout, std::chrono::seconds(300));
  EXPECT_TRUE(mux::validate(defaults).has_value());

  struct Case {
    const char* name;
    std::function<void(mux::Config&)> change;
    const char* error;  // nullptr: still valid
  };
  // Rows sit on the edges of the rules: backlog 0 fails and 1 passes, and a window of 262143 is
  // one byte short of the minimum.
  const Case cases[] = {
      {"backlog 0", [](auto& c) { c.acceptBacklog = 0; }, "The accept backlog must be at least 1."},
      {"backlog 1", [](auto& c) { c.acceptBacklog = 1; }, nullptr},
      {"zero interval", [](auto& c) { c.keepAliveInterval = {}; },
       "The keep-alive interval must not be zero."},
      {"window 262143", [](auto& c) { c.maxStreamWindowSize = 262143; },
       "The maximum stream window must be at least 262144 bytes."},
      {"window 1 MiB", [](auto& c) { c.maxStreamWindowSize = 1 << 20; }, nullptr},
      {"no log sink", [](auto& c) { c.logSink = nullptr; }, "A log sink must be given."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = mux::agentConfig();
    // Each case alters one setting of a fresh, valid configuration, so the error can only come
    // from that setting.
    c.change(config);
    auto r = mux::validate(config);
    EXPECT_EQ(r.has_value(), c.error == nullptr);
    // The message is read only when validation failed and was meant to; a mismatch is already
    // reported by the check above.
    if (!r && c.error) {
      EXPECT_EQ(r.error().message, c.error);
    }
    // A session refuses to start with broken settings.
    asio::io_context io;
    // The binding keeps the pipe's other end alive while the session starts and closes.
    auto [a, b] = testkit::makePipe(io.get_executor());
    auto s = Session::start(std::move(a), Role::client, config);
    EXPECT_EQ(s.has_value(), c.error == nullptr);
    if (s) {
      (*s)->close();
      // Lets the closed session's remaining work run before the io context is destroyed; run_for
      // returns early once nothing is left, so 5 s is just the upper limit.
      io.run_for(std::chrono::seconds(5));
    }
  }
}

}  // namespace
}  // namespace quorvane::mux
