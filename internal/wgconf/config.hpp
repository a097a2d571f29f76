// The text of an exported WireGuard configuration, built whole in memory:
// the interface section with the private key and the device's mesh
// address (listen port 51820), then one section per peer in the order
// given (its own address as a /32, keep-alive 25 s, and an Endpoint line
// only when it has one), sections separated by one empty line; every line
// ends with "\n". Values go in as received, unchecked, except that none may
// break its line: a value holding a control character (line feed, carriage
// return, NUL, DEL, ...) could add lines of its sender's choosing, such as
// a command hook that the interface tools run as root.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/secret.hpp"

namespace quorvane::wgconf {

// What one [Peer] section holds.
struct Peer {
  std::string publicKey;  // WireGuard public key, standard Base64
  std::string address;    // host address without a prefix length
  std::string endpoint;   // "IP:port", or empty for no Endpoint line
};

// On success returns the configuration text, a Secret as it holds the
// private key. Fails with "a key, address or endpoint holds a line break
// or control character and cannot be written into a WireGuard
// configuration" when a written value (the private key, `address`, a
// peer's publicKey, address or endpoint) holds a byte below 0x20 or 0x7f.
// Thread-safety: a pure function.
Result<Secret> wireGuardConfig(const Secret& privateKey, const std::string& address, const std::vector<Peer>& peers);

}  // namespace quorvane::wgconf
