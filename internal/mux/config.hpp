// Settings of the stream multiplexer that carries the tunnel's streams.
//
// protocolDefaults() gives the framing protocol's stock settings;
// agentConfig() gives the values the agent runs with (small accept backlog,
// short keep-alive and close timers, a log sink that discards everything).
// A session checks its settings with validate() when it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quorvane::mux {

// Receives one diagnostic line (without a line break).
using LogSink = std::function<void(std::string_view)>;

struct Config {
  // Capacity of the queue of streams opened by the peer and not yet accepted.
  int acceptBacklog = 256;
  // Whether the session sends keep-alive pings.
  bool enableKeepAlive = true;
  // Pause before each keep-alive ping.
  std::chrono::nanoseconds keepAliveInterval = std::chrono::seconds(30);
  // Limit for handing a frame to the sending task and having it written;
  // also the limit for a ping's answer.
  std::chrono::nanoseconds connectionWriteTimeout = std::chrono::seconds(10);
  // Most unread data plus outstanding credit allowed per stream, in bytes.
  std::uint32_t maxStreamWindowSize = 262144;
  // Limit for the acknowledgement of a stream opened by this side.
  std::chrono::nanoseconds streamOpenTimeout = std::chrono::seconds(75);
  // How long a locally closed stream waits for the peer's FIN before reset.
  std::chrono::nanoseconds streamCloseTimeout = std::chrono::seconds(300);
  // Where diagnostics go; must be set.
  LogSink logSink;
};

// The window every stream starts with, whatever maxStreamWindowSize says.
inline constexpr std::uint32_t kInitialStreamWindow = 262144;

// The protocol's stock settings; diagnostics go to standard error.
inline Config protocolDefaults() {
  Config c;
  c.logSink = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  return c;
}

// The settings the agent runs its client sessions with.
inline Config agentConfig() {
  Config c = protocolDefaults();
  c.acceptBacklog = 16;
  c.enableKeepAlive = true;
  c.keepAliveInterval = std::chrono::seconds(10);
  c.connectionWriteTimeout = std::chrono::seconds(10);
  c.maxStreamWindowSize = 262144;
  c.streamOpenTimeout = std::chrono::seconds(5);
  c.streamCloseTimeout = std::chrono::seconds(5);
  c.logSink = [](std::string_view) {};
  return c;
}

// On success returns nothing; on failure returns the first rule broken.
inline Result<void> validate(const Config& c) {
  if (c.acceptBacklog < 1) return fail("The accept backlog must be at least 1.");
  if (c.keepAliveInterval == std::chrono::nanoseconds::zero())
    return fail("The keep-alive interval must not be zero.");
  if (c.maxStreamWindowSize < kInitialStreamWindow)
    return fail("The maximum stream window must be at least 262144 bytes.");
  if (!c.logSink) return fail("A log sink must be given.");
  return {};
}

}  // namespace quorvane::mux
