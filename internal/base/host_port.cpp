/*
 * Builds, splits and checks address text; brackets set off a host that has colons of its own, so
 * the colon before the port stays unambiguous.
 */
#include "internal/base/host_port.hpp"

namespace quorvane {

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  // Expects a bare host: one already in brackets and holding a colon would be bracketed twice.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  return joinHostPort(host, std::to_string(port));
}

std::optional<HostPort> splitHostPort(std::string_view s) {
  std::string_view host;
  std::size_t colon;
  if (!s.empty() && s.front() == '[') {
    const std::size_t close = s.find(']');
    // The length test comes before the index, so "[::1]" fails without reading past the end. For
    // "[::1]:80" close is 4, the host "::1" and the port "80".
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    colon = close + 1;
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    // The split was at the last colon, so another one here means an unbracketed IPv6 address:
    // "::1:80" is refused, not guessed at.
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  const std::string_view port = s.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked at each digit, so value never exceeds 655359 and long input cannot overflow it.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace quorvane
