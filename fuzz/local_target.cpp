// Fuzz target: the tunnel's -local option (localTarget) and the
// control-plane origin check (checkOrigin).
//
// Checked for an accepted local target: the scheme is http or https; the
// dial address is the host text, splits into a literal loopback address and
// a port from 1 to 65535, and is accepted by the local transport; the
// server name is that address; normalising the normalised origin again
// gives the same target. For an accepted control-plane origin: https in any
// letter case, a non-empty host, and no user information, path, query or
// fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "internal/controlplane/call.hpp"
#include "internal/httpx/local_transport.hpp"
#include "internal/tunnel/local_target.hpp"
#include "fuzz/check.hpp"

namespace {

namespace asio = boost::asio;

bool isLoopback(const std::string& text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.scope_id() != 0) return false;
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void checkLocal(std::string_view text) {
  auto t = quorvane::tunnel::localTarget(text);
  if (!t) {
    const auto& m = t.error().message;
    FUZZ_CHECK(m == "local target must be an HTTP(S) loopback origin without credentials, path, query, or "
               "fragment" ||
          m == "local target must use localhost or a literal loopback IP" || m == "invalid local port");
    return;
  }
  FUZZ_CHECK(t->scheme == "http" || t->scheme == "https");
  FUZZ_CHECK(t->dialAddress == t->host);
  const auto colon = t->host.rfind(':');
  FUZZ_CHECK(colon != std::string::npos && colon > 0);
  std::string address = t->host.substr(0, colon);
  const std::string port = t->host.substr(colon + 1);
  if (address.front() == '[') {
    FUZZ_CHECK(address.size() > 2 && address.back() == ']');
    address = address.substr(1, address.size() - 2);
  }
  FUZZ_CHECK(address == t->serverName);
  FUZZ_CHECK(isLoopback(address));
  // The port text is kept as typed, leading zeros included.
  FUZZ_CHECK(!port.empty());
  unsigned long value = 0;
  for (char c : port) {
    FUZZ_CHECK(c >= '0' && c <= '9');
    value = value * 10 + static_cast<unsigned long>(c - '0');
    FUZZ_CHECK(value <= 65535);
  }
  FUZZ_CHECK(value >= 1 && value <= 65535);

  // The dial address is one the transport can connect to (plain HTTP keeps
  // the trust store out of the loop).
  static asio::io_context io;
  FUZZ_CHECK(quorvane::httpx::LocalTransport::create(io.get_executor(), false, t->dialAddress, t->serverName)
            .has_value());

  // Idempotent: the normalised origin normalises to itself.
  auto again = quorvane::tunnel::localTarget(t->scheme + "://" + t->host);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->scheme == t->scheme && again->host == t->host && again->dialAddress == t->dialAddress &&
        again->serverName == t->serverName);
}

void checkOrigin(std::string_view text) {
  auto ok = quorvane::controlplane::checkOrigin(text);
  if (!ok) {
    FUZZ_CHECK(ok.error().message == "server must be an HTTPS origin");
    return;
  }
  FUZZ_CHECK(lower(text.substr(0, 8)) == "https://");
  const std::string_view rest = text.substr(8);
  FUZZ_CHECK(!rest.empty() && rest.front() != ':');
  for (char c : rest) FUZZ_CHECK(c != '/' && c != '?' && c != '#' && c != '@');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkLocal(text);
  checkOrigin(text);
  return 0;
}
