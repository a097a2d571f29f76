#include "internal/base/no_proxy.hpp"
#include "internal/base/ascii.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace quorvane {

namespace {

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// An IPv4 address in any of the forms "a", "a.b", "a.b.c" and "a.b.c.d",
// each part decimal, octal (leading 0) or hexadecimal (leading 0x), the
// last part filling the bytes left: the forms URL parsers and
// inet_aton(3) accept. Nothing when the text is a name.
std::optional<std::uint32_t> ipv4Number(std::string_view text) {
  const std::string s(text);
  const char* c = s.c_str();
  unsigned long parts[4] = {0, 0, 0, 0};
  int last = 0;
  for (;;) {
    if (*c < '0' || *c > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(c, &end, 0);
    if ((v == ULONG_MAX && errno == ERANGE) || v > UINT32_MAX) return std::nullopt;
    parts[last] = v;
    c = end;
    if (*c == '\0') break;
    if (*c != '.' || last == 3) return std::nullopt;
    ++last;
    ++c;
  }
  // Every part but the last is one byte; the last fills what is left.
  for (int i = 0; i < last; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
  }
  const int lastBits = 8 * (4 - last);
  if (lastBits < 32 && parts[last] >> lastBits) return std::nullopt;
  std::uint32_t address = static_cast<std::uint32_t>(parts[last]);
  for (int i = 0; i < last; ++i) address |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  return address;
}

struct Host {
  std::string text;  // a dotted-quad IPv4 address, or a name (IPv6 as text)
  bool ipv4 = false;
};

// The host as the URL parser of the control-plane calls leaves it: no
// brackets, port or zone; an IPv6 address in its shortest form; an IPv4
// address as a dotted quad; a name without one trailing dot.
Host normalized(std::string_view host) {
  bool ipv6 = false;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
    ipv6 = true;
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (host.find(':', colon + 1) == std::string_view::npos) {
      host = host.substr(0, colon);  // "name:port"
    } else {
      ipv6 = true;
    }
  }
  if (ipv6) {
    host = host.substr(0, host.find('%'));
    const std::string address(host);
    unsigned char bytes[16];
    char text[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1 &&
        ::inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr) {
      return Host{text, false};
    }
    return Host{address, false};
  }
  if (auto v4 = ipv4Number(host)) {
    in_addr a{htonl(*v4)};
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) return Host{text, true};
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return Host{std::string(host), false};
}

// A name matches an entry equal to it or to one of its parent domains.
bool nameMatches(std::string_view entry, std::string_view name) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.size() == name.size()) return equalsNoCase(entry, name);
  if (entry.size() > name.size()) return false;
  const std::size_t cut = name.size() - entry.size();
  return name[cut - 1] == '.' && equalsNoCase(entry, name.substr(cut));
}

// An IPv4 address matches an entry that is the same address, or a range
// "network/bits" holding it. The bits are read as atoi(3) reads them (a
// sign, digits, whatever follows ignored); 0 bits compare whole addresses
// and more than 32 never match.
bool ipv4Matches(std::string_view entry, const std::string& address) {
  if (entry.size() >= 128) return false;
  unsigned bits = 0;
  std::string network(entry);
  if (auto slash = network.find('/'); slash != std::string::npos) {
    const std::string rest = network.substr(slash + 1);
    bits = static_cast<unsigned>(static_cast<int>(std::strtol(rest.c_str(), nullptr, 10)));
    network.resize(slash);
  }
  if (bits > 32) return false;
  in_addr host{}, net{};
  if (::inet_pton(AF_INET, address.c_str(), &host) != 1) return false;
  if (::inet_pton(AF_INET, network.c_str(), &net) != 1) return false;
  if (bits == 0 || bits == 32) return host.s_addr == net.s_addr;
  const std::uint32_t mask = 0xffffffffu << (32 - bits);
  return ((ntohl(host.s_addr) ^ ntohl(net.s_addr)) & mask) == 0;
}

}  // namespace

bool bypassesProxy(std::string_view list, std::string_view host) {
  if (host.empty() || list.empty()) return false;
  if (list == "*") return true;
  const Host h = normalized(host);
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isSeparator(list[i])) ++i;
    std::size_t start = i;
    while (i < list.size() && !isSeparator(list[i])) ++i;
    if (i == start) continue;
    std::string_view entry = list.substr(start, i - start);
    if (h.ipv4 ? ipv4Matches(entry, h.text) : nameMatches(entry, h.text)) return true;
  }
  return false;
}

}  // namespace quorvane
