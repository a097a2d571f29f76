#include "internal/wsconn/proxy.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/env_guard.hpp"

namespace quorvane::wsconn {
namespace {


TEST(ProxyFromEnvironment, VariablesAndAddresses) {
  struct Case {
    const char* name;
    const char* lowerProxy;
    const char* upperProxy;
    const char* lowerNo;
    const char* upperNo;
    const char* host;
    bool ok;
    bool useProxy;
    std::string proxyHost;
    std::uint16_t port;
    std::string authorization;
  } cases[] = {
      {"none set", nullptr, nullptr, nullptr, nullptr, "gw", true, false, "", 0, ""},
      {"upper only", nullptr, "http://p.example:3128", nullptr, nullptr, "gw", true, true,
       "p.example", 3128, ""},
      {"lower wins", "http://low:1", "http://up:2", nullptr, nullptr, "gw", true, true, "low", 1,
       ""},
      {"empty lower falls back", "", "http://up:2", nullptr, nullptr, "gw", true, true, "up", 2,
       ""},
      {"no scheme, default port", "proxy.local", nullptr, nullptr, nullptr, "gw", true, true,
       "proxy.local", 80, ""},
      {"user information", "http://us%20er:p%40ss@127.0.0.1:8080", nullptr, nullptr, nullptr, "gw",
       true, true, "127.0.0.1", 8080, "Basic dXMgZXI6cEBzcw=="},
      {"user without password", "http://alice@p:9", nullptr, nullptr, nullptr, "gw", true, true,
       "p", 9, "Basic YWxpY2U6"},
      {"IPv6 proxy", "http://[::1]:3128", nullptr, nullptr, nullptr, "gw", true, true, "::1", 3128,
       ""},
      {"no_proxy exact", "http://p:1", nullptr, "gw", nullptr, "gw", true, false, "", 0, ""},
      {"NO_PROXY suffix", "http://p:1", nullptr, nullptr, "example.com", "gw.example.com", true,
       false, "", 0, ""},
      {"lower no_proxy wins", "http://p:1", nullptr, "other", "gw", "gw", true, true, "p", 1, ""},
      {"no_proxy star", "http://p:1", nullptr, "*", nullptr, "gw", true, false, "", 0, ""},
      {"no_proxy range", "http://p:1", nullptr, "10.0.0.0/8", nullptr, "10.1.2.3", true, false, "",
       0, ""},
      {"no_proxy outside the range", "http://p:1", nullptr, "10.0.0.0/8", nullptr, "11.1.2.3", true,
       true, "p", 1, ""},
      {"no_proxy entry with a port", "http://p:1", nullptr, "gw:443", nullptr, "gw", true, true, "p",
       1, ""},
      {"no_proxy blank-separated", "http://p:1", nullptr, "other gw", nullptr, "gw", true, false, "",
       0, ""},
      {"https proxy refused", "https://p:1", nullptr, nullptr, nullptr, "gw", false, false, "", 0,
       ""},
      {"socks refused", "socks5://p:1", nullptr, nullptr, nullptr, "gw", false, false, "", 0, ""},
      {"bad port", "http://p:99999", nullptr, nullptr, nullptr, "gw", false, false, "", 0, ""},
      {"no host", "http://:8080", nullptr, nullptr, nullptr, "gw", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    testkit::EnvGuard env;
    env.clearProxies();
    env.set("https_proxy", c.lowerProxy);
    env.set("HTTPS_PROXY", c.upperProxy);
    env.set("no_proxy", c.lowerNo);
    env.set("NO_PROXY", c.upperNo);
    auto r = proxyFromEnvironment(c.host);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) continue;
    ASSERT_EQ(r->has_value(), c.useProxy) << c.name;
    if (!*r) continue;
    EXPECT_EQ((*r)->host, c.proxyHost) << c.name;
    EXPECT_EQ((*r)->port, c.port) << c.name;
    EXPECT_EQ((*r)->authorization, c.authorization) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::wsconn
