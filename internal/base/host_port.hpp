// Network addresses written as text: "host:port", with an IPv6 address in
// brackets ("[::1]:8080"), and port numbers.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// "host:port"; the host goes in brackets when it contains a colon (an IPv6
// address), "[::1]:8080".
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, std::uint16_t port);

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written; may be empty ("host:")
};

// Splits "host:port" or "[host]:port". Nothing when the text is not of that
// form: no colon, a colon in an unbracketed host, an unclosed bracket,
// anything between "]" and ":", or a bracket where none belongs. The port
// text is not checked further.
std::optional<HostPort> splitHostPort(std::string_view text);

// host without one pair of surrounding brackets ("[::1]" gives "::1").
std::string_view unbracket(std::string_view host);

// A port written in decimal: digits only (leading zeros allowed), a value
// from 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace quorvane
