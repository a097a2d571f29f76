/*
 * Feeds origin strings to localTarget and checks either the fields of the target it returns or the
 * exact text of its error. Accepted input is normalised to a lower-case scheme, an address with an
 * explicit port and a bare server name. Refused input must give one of three messages, depending
 * on whether the URL's shape, its address or its port is wrong.
 */
#include "internal/tunnel/local_target.hpp"

#include <gtest/gtest.h>

namespace quorvane::tunnel {
namespace {

// Also expected for a missing scheme, an empty string and a port with a non-digit, such as 80a.
constexpr const char* kOrigin =
    "local target must be an HTTP(S) loopback origin without credentials, path, query, or "
    "fragment";
// The spelling counts: LOCALHOST, 127.1 and 2130706433 are refused, as is an empty address.
constexpr const char* kLoopback = "local target must use localhost or a literal loopback IP";
// For ports made of digits but outside 1 to 65535; the 20-digit row must not wrap round to a valid
// number.
constexpr const char* kPort = "invalid local port";

// A missing or empty port becomes 80 or 443 by scheme, while a written one keeps its digits, so
// 080 stays 080. The name localhost becomes 127.0.0.1.
TEST(LocalTarget, Accepted) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* serverName;
  } cases[] = {
      {"http://localhost:3000", "http", "127.0.0.1:3000", "127.0.0.1"},
      {"https://localhost", "https", "127.0.0.1:443", "127.0.0.1"},
      {"http://[::1]", "http", "[::1]:80", "::1"},
      {"http://127.0.0.2:8080/", "http", "127.0.0.2:8080", "127.0.0.2"},
      {"HTTP://127.0.0.1:8080", "http", "127.0.0.1:8080", "127.0.0.1"},
      {"hTTpS://127.0.0.1:65535", "https", "127.0.0.1:65535", "127.0.0.1"},
      {"http://127.0.0.1:", "http", "127.0.0.1:80", "127.0.0.1"},
      {"http://127.0.0.1:080", "http", "127.0.0.1:080", "127.0.0.1"},
      {"http://127.0.0.1/?", "http", "127.0.0.1:80", "127.0.0.1"},
      {"http://127.0.0.1#", "http", "127.0.0.1:80", "127.0.0.1"},
      {"http://127.255.255.254:1", "http", "127.255.255.254:1", "127.255.255.254"},
      {"http://[::ffff:127.0.0.1]:9", "http", "[::ffff:127.0.0.1]:9", "::ffff:127.0.0.1"},
      {"https://[0:0:0:0:0:0:0:1]", "https", "[0:0:0:0:0:0:0:1]:443", "0:0:0:0:0:0:0:1"},
  };
  for (const auto& c : cases) {
    auto t = localTarget(c.in);
    // Stops the test here, since the checks below dereference t.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message;
    EXPECT_EQ(t->scheme, c.scheme) << c.in;
    EXPECT_EQ(t->host, c.host) << c.in;
    // The dial address must equal host in each row, so the table has no column for it.
    EXPECT_EQ(t->dialAddress, c.host) << c.in;
    EXPECT_EQ(t->serverName, c.serverName) << c.in;
  }
}

TEST(LocalTarget, Refused) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"http://127.0.0.1/app", kOrigin},
      {"http://127.0.0.1/?x=1", kOrigin},
      {"http://127.0.0.1#top", kOrigin},
      {"http://user@127.0.0.1", kOrigin},
      {"http://@127.0.0.1", kOrigin},
      {"http://user:pw@127.0.0.1", kOrigin},
      {"ws://127.0.0.1", kOrigin},
      {"localhost:8080", kOrigin},
      {"127.0.0.1:8080", kOrigin},
      {"http://127.0.0.1:80a", kOrigin},
      {"", kOrigin},
      {"http://127.0.0.1//", kOrigin},
      {"http://LOCALHOST:8080", kLoopback},
      {"http://10.0.0.1", kLoopback},
      {"http://example.com", kLoopback},
      {"http://localhost.localdomain", kLoopback},
      {"http://[fe80::1%25eth0]:80", kLoopback},
      {"http://[::1%25lo]", kLoopback},
      {"http://[::2]", kLoopback},
      {"http://[::ffff:10.0.0.1]", kLoopback},
      {"http://0.0.0.0", kLoopback},
      {"http://2130706433", kLoopback},
      {"http://127.1", kLoopback},
      {"http://127.000.000.001", kLoopback},
      // An origin with no address at all: a well-formed URL whose empty
      // address is not a loopback one.
      {"http:", kLoopback},
      {"HTTPS:", kLoopback},
      {"http://", kLoopback},
      {"https:///", kLoopback},
      {"http://:9", kLoopback},
      {"http:/", kLoopback},
      {"http://127.0.0.1:0", kPort},
      {"http://127.0.0.1:65536", kPort},
      {"http://127.0.0.1:99999999999999999999", kPort},
      {"https://[::1]:00000", kPort},
  };
  for (const auto& c : cases) {
    auto t = localTarget(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    // Comparing the whole message shows which rule refused the input, not just that it failed.
    EXPECT_EQ(t.error().message, c.message) << c.in;
  }
}

}  // namespace
}  // namespace quorvane::tunnel
