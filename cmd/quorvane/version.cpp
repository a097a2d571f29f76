// `version`: the banner. Answered before anything else can fail.
#include <cstdio>

#include "cmd/quorvane/commands.hpp"

namespace quorvane {

// QUORVANE_VERSION is the project version from the build ("0.5.0").
// U+2014 EM DASH spelled as its UTF-8 bytes.
constexpr const char* kVersionBanner =
    "Quorvane " QUORVANE_VERSION " experimental \xE2\x80\x94 managed Linux WireGuard and HTTP "
    "tunnel gateway; no mesh NAT traversal or mesh relay\n";

Result<void> version(const Invocation&) {
  std::fputs(kVersionBanner, stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace quorvane
