#include "internal/base/no_proxy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <string>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// libcurl's own decision for an https URL to `host` with a proxy set and
// `list` as its NO_PROXY: the socket it opens goes either to the proxy's
// port or to the port every direct connection is redirected to. The socket
// is refused before any connection is made, so nothing leaves the process.
constexpr unsigned short kProxyPort = 1;
constexpr unsigned short kDirectPort = 2;

struct Opened {
  int port = -1;
};

curl_socket_t refuseSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* opened = static_cast<Opened*>(user);
  if (address->family == AF_INET) {
    opened->port = ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
  } else if (address->family == AF_INET6) {
    opened->port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
  }
  return CURL_SOCKET_BAD;
}

// True when libcurl goes direct, false through the proxy; fails the test
// when libcurl opened nothing it could tell apart.
bool curlBypasses(const std::string& list, const std::string& urlHost) {
  CURL* h = curl_easy_init();
  EXPECT_NE(h, nullptr);
  if (!h) return false;
  Opened opened;
  const std::string url = "https://" + urlHost + "/";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(kProxyPort);
  curl_slist* connectTo =
      curl_slist_append(nullptr, ("::127.0.0.1:" + std::to_string(kDirectPort)).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, list.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, refuseSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &opened);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(h);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(h);
  EXPECT_TRUE(opened.port == kProxyPort || opened.port == kDirectPort)
      << "libcurl opened no socket for " << urlHost << " (port " << opened.port << ")";
  return opened.port == kDirectPort;
}

// One table for both: our decision, and libcurl's (the control-plane calls'
// decision) for the same list and host. Hosts are written as in a URL.
TEST(NoProxy, AgreesWithLibcurl) {
  const struct {
    const char* list;
    const char* host;
    bool bypass;
  } cases[] = {
      // Names: the name itself and the names below it, any letter case.
      {"", "gw.example.com", false},
      {"*", "gw.example.com", true},
      {"*", "10.1.2.3", true},
      {"*", "[::1]", true},
      {"gw.example.com", "gw.example.com", true},
      {"GW.Example.COM", "gw.example.com", true},
      {"example.com", "gw.example.com", true},
      {"example.com", "a.b.example.com", true},
      {".example.com", "gw.example.com", true},
      {".example.com", "example.com", true},
      {".example.com.", "example.com.", true},
      {"example.com", "gw.example.com.", true},
      {"example.com", "example.com..", false},  // one trailing dot is ignored, not two
      {"..example.com", "example.com", false},  // one leading dot likewise
      {"example.com", "badexample.com", false},
      {"ample.com", "example.com", false},
      {"gw.example.com", "example.com", false},
      {"*.example.com", "gw.example.com", false},  // "*" is no pattern inside an entry
      {"**", "gw.example.com", false},
      // Separators: commas and blanks; "*" counts only as the whole list.
      {"other.org, example.com", "gw.example.com", true},
      {"other.org example.com", "gw.example.com", true},
      {"other.org\texample.com", "gw.example.com", true},
      {"other.org,,  ,example.net", "gw.example.com", false},
      {"other.org;example.com", "gw.example.com", false},
      {"*,other.org", "gw.example.com", false},
      {"other.org,*", "gw.example.com", false},
      {" *", "gw.example.com", false},
      {"* ", "gw.example.com", false},
      // Ports: an entry with a port is compared as written and never
      // matches a host.
      {"example.com:443", "example.com", false},
      {"example.com:443", "example.com:443", false},
      {"127.0.0.1:443", "127.0.0.1", false},
      {"[::1]:443", "[::1]", false},
      // IPv4: exact addresses and CIDR ranges, compared as addresses.
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.12", false},
      {"0.0.1", "127.0.0.1", false},
      {"10.0.0.0/8", "10.2.3.4", true},
      {"10.0.0.0/8", "11.2.3.4", false},
      {"10.2.3.4/32", "10.2.3.4", true},
      {"10.2.3.5/31", "10.2.3.4", true},
      {"10.2.3.6/31", "10.2.3.4", false},
      {"0.0.0.0/1", "127.255.0.1", true},
      {"0.0.0.0/1", "128.0.0.1", false},
      {"10.2.3.4/", "10.2.3.4", true},
      {"10.0.0.0/0", "10.2.3.4", false},  // no bits: the address itself
      {"10.0.0.0/33", "10.2.3.4", false},
      {"10.0.0.0/-1", "10.2.3.4", false},
      {"10.0.0.0/08", "10.2.3.4", true},
      {"10.0.0.0/8x", "10.2.3.4", true},
      {"10.0.0.0/8/9", "10.2.3.4", true},
      {"10.0.0.0/ 8", "10.2.3.4", false},
      {"010.2.3.4", "10.2.3.4", false},
      {"[10.2.3.4]", "10.2.3.4", false},
      {"3.4", "10.2.3.4", false},
      {"10.0.0.0/8", "10.2.3.4.example.com", false},
      {"10.0.0.0/8", "10.2.3.4.", false},  // a trailing dot makes it a name
      {"10.2.3.4", "10.2.3.4.", true},
      // IPv4 written in the short, octal or hexadecimal forms an address
      // parser accepts is read as the address it stands for.
      {"127.0.0.1", "127.1", true},
      {"10.0.0.0/8", "0x0a.2.3.4", true},
      {"10.2.3.4", "012.2.3.4", true},
      {"10.2.3.4", "167904004", true},
      {"127.1", "127.0.0.1", false},
      {"1.2.3.4", "1.2.3.4.x", false},
      {"1.2.3.4", "x.1.2.3.4", true},
      // IPv6: entries without brackets, compared with the address in its
      // shortest form as text; ranges do not apply to IPv6 hosts.
      {"::1", "[::1]", true},
      {"::1", "[0:0::01]", true},
      {"::A", "[::a]", true},
      {"[::1]", "[::1]", false},
      {"::1/128", "[::1]", false},
      {"::/0", "[::1]", false},
      {"fe80::1", "[fe80::1%25eth0]", true},
      {"2.3.4", "[::ffff:1.2.3.4]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassesProxy(c.list, c.host), c.bypass) << "'" << c.list << "' / " << c.host;
    EXPECT_EQ(curlBypasses(c.list, c.host), c.bypass)
        << "libcurl: '" << c.list << "' / " << c.host;
  }
}

TEST(NoProxy, HostWithoutBracketsIsTheSameHost) {
  EXPECT_TRUE(bypassesProxy("::1", "::1"));
  EXPECT_TRUE(bypassesProxy("fe80::1", "fe80::1%eth0"));
  EXPECT_FALSE(bypassesProxy("::1/128", "::1"));
  EXPECT_FALSE(bypassesProxy("example.com", ""));
  EXPECT_FALSE(bypassesProxy("example.com", "[]"));
}

}  // namespace
}  // namespace quorvane
