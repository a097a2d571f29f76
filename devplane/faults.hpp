// Injected faults: for a given request path, the next N requests (or every
// request until cleared) get a prepared answer instead of the normal one.
// Tests use this to play a misbehaving control plane: error statuses,
// redirects, over-long bodies and servers that answer late or never.
//
// Not thread-safe: the server uses it from its single I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace quorvane::devplane {

struct Fault {
  std::string path;  // request path it applies to, without query
  unsigned status = 500;
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
  std::string body;
  std::int64_t padBytes = 0;  // > 0: the body becomes {"address":"10.203.0.9","pad":"x..."}
  std::chrono::milliseconds delay{0};
  unsigned times = 1;  // 0 = until cleared
};

// Limits that keep a fault from exhausting the stand-in itself.
inline constexpr std::int64_t kMaxPadBytes = 64ll << 20;
inline constexpr std::chrono::milliseconds kMaxDelay{10 * 60 * 1000};

// Checks a fault for values the HTTP writer cannot send (status outside
// 100..999, header names that are not tokens, CR or LF in values) or that
// exceed the limits above. On failure returns one sentence.
Result<void> validateFault(const Fault& fault);

// The answer body a fault produces: the padded JSON object when padBytes > 0,
// else `body`.
std::string faultBody(const Fault& fault);

class FaultTable {
 public:
  // Replaces any fault for the same path.
  void set(Fault fault);
  // Takes one use of the fault for `path`, if any is armed.
  std::optional<Fault> take(const std::string& path);
  void clear() { faults_.clear(); }

 private:
  std::map<std::string, Fault> faults_;
};

}  // namespace quorvane::devplane
