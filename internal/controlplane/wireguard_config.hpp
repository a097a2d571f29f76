// The text of an exported WireGuard configuration, built whole in memory:
// the interface section with the private key and the control plane's
// current address for this device (listen port 51820), then one section per
// peer in the order given (its own address as a /32, keep-alive 25 s, and an
// Endpoint line only when it has one), sections separated by one empty line;
// every line ends with "\n". Values go in as received, unchecked.
#pragma once

#include <string>

#include "internal/controlplane/answers.hpp"

namespace quorvane::controlplane {

std::string wireGuardConfig(const std::string& privateKey, const meshSnapshot& mesh);

}  // namespace quorvane::controlplane
