#include "internal/tunnel/hop_headers.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/message_writer.hpp"

namespace quorvane::tunnel {

namespace {

// In canonical form, as the set stores names.
constexpr std::array<std::string_view, 12> kHopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
    "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding",
    "Upgrade", "Forwarded", "X-Forwarded-For", "X-Real-Ip",
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool namesConnection(std::string_view name) {
  constexpr std::string_view kConnection = "connection";
  if (name.size() != kConnection.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((name[i] | 0x20) != kConnection[i]) return false;
  }
  return true;
}

// Removes the header one "Connection" piece names. The piece is trimmed as
// a header value is; one with a line break inside keeps it as a space.
void removeNamed(httpx::HeaderSet& headers, std::string_view piece) {
  while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
  if (piece.empty()) return;
  // "Connection" itself goes with the fixed names below; removing it here
  // would free the values still being read.
  if (namesConnection(piece)) return;
  if (piece.find_first_of("\r\n") != std::string_view::npos) {
    headers.del(httpx::cleanHeaderValue(piece));
  } else {
    headers.del(piece);
  }
}

}  // namespace

void stripHop(httpx::HeaderSet* headers) {
  if (headers == nullptr) return;
  // Removing other names leaves the "Connection" values in place, so they
  // are read where they lie.
  if (auto* conn = headers->values("Connection")) {
    for (const auto& value : *conn) {
      std::string_view rest = value;
      for (;;) {
        auto comma = rest.find(',');
        removeNamed(*headers, rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  headers->eraseIf([](std::string_view name) {
    for (auto hop : kHopHeaders) {
      if (name.size() == hop.size() && name == hop) return true;
    }
    return false;
  });
}

void prepareRelay(httpx::Response& answer) {
  stripHop(&answer.headers);
  if (answer.reason.empty()) answer.reason = std::string(httpx::defaultReason(answer.status));
}

}  // namespace quorvane::tunnel
