/*
 * Vets injected faults, builds their answer bodies and counts down their uses. FaultTable::set
 * checks nothing itself, so validateFault has to run before it; take then hands out one use per
 * call.
 */
#include "devplane/faults.hpp"

#include <string_view>

namespace quorvane::devplane {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Result<void> validateFault(const Fault& f) {
  if (f.path.empty() || f.path[0] != '/') return fail("path must start with /");
  if (f.status < 100 || f.status > 999) return fail("status must be between 100 and 999");
  for (const auto& [name, value] : f.headers) {
    if (name.empty()) return fail("header names must not be empty");
    for (char c : name)
      if (!isTokenChar(c)) return fail("header name " + name + " is not a valid token");
    if (value.find_first_of("\r\n") != std::string::npos)
      return fail("header values must not contain line breaks");
  }
  if (f.padBytes < 0 || f.padBytes > kMaxPadBytes) return fail("pad_bytes is out of range");
  if (f.delay.count() < 0 || f.delay > kMaxDelay) return fail("delay_ms is out of range");
  return {};
}

std::string faultBody(const Fault& f) {
  if (f.padBytes <= 0) return f.body;
  std::string out = R"({"address":"10.203.0.9","pad":")";
  // padBytes counts only the run of x: 100 gives a 133-byte body, since the JSON around it adds
  // 33.
  out.append(static_cast<std::size_t>(f.padBytes), 'x');
  out += "\"}";
  return out;
}

void FaultTable::set(Fault fault) {
  std::string path = fault.path;
  faults_.insert_or_assign(std::move(path), std::move(fault));
}

std::optional<Fault> FaultTable::take(const std::string& path) {
  auto it = faults_.find(path);
  if (it == faults_.end()) return std::nullopt;
  // Copied before the erase below can destroy the entry. A count of 2 drops to 1 and stays, 1
  // drops to 0 and is removed, and 0 is never counted down.
  Fault f = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return f;
}

}  // namespace quorvane::devplane
