/*
 * Strips connection-level and forwarding headers from a header set in place: first the names
 * listed in Connection values, then a fixed table.
 */
#include "internal/tunnel/protocol.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tunnel {

namespace {

constexpr std::array<std::string_view, 12> kHopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
    "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding",
    "Upgrade", "Forwarded", "X-Forwarded-For", "X-Real-Ip",
};

}  // namespace

void StripHop(httpx::HeaderSet* headers) {
  if (headers == nullptr) return;
  std::vector<std::string> named;
  if (auto* conn = headers->values("Connection")) named = *conn;  // copy: removal may drop it
  for (const auto& value : named) {
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      // Without a comma, substr(0, npos) takes the whole rest, so the last name is handled before
      // the loop breaks; "a,,b" yields an empty piece, skipped below.
      std::string piece = httpx::cleanHeaderValue(rest.substr(0, comma));
      if (!piece.empty()) headers->del(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (auto name : kHopHeaders) headers->del(name);
}

}  // namespace quorvane::tunnel
