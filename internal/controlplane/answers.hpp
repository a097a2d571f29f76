// The control plane's answer records, as the agent reads them. Member names
// match without regard to letter case; missing members stay empty and
// nothing is validated further.
//
//   POST /api/enroll       -> enrollAnswer
//   GET  /api/agent/peers  -> meshSnapshot, for every caller
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/base/secret.hpp"
#include "internal/jsonx/decode.hpp"

namespace quorvane::controlplane {

// What redeeming an enrollment token yields.
struct enrollAnswer {
  std::string ID;
  Secret Credential;       // bearer for every later call
  std::string Address;

  static constexpr auto jsonFields() {
    return std::tuple{jsonx::field("id", &enrollAnswer::ID),
                      jsonx::field("credential", &enrollAnswer::Credential),
                      jsonx::field("address", &enrollAnswer::Address)};
  }
};

// One approved peer device of the mesh.
struct peer {
  std::string ID;         // the device's identifier at the control plane
  std::string Name;
  std::string PublicKey;  // WireGuard public key, standard Base64
  std::string Address;    // host address without a prefix length
  std::string Endpoint;   // "IP:port" or empty

  static constexpr auto jsonFields() {
    return std::tuple{jsonx::field("id", &peer::ID), jsonx::field("name", &peer::Name),
                      jsonx::field("public_key", &peer::PublicKey), jsonx::field("address", &peer::Address),
                      jsonx::field("endpoint", &peer::Endpoint)};
  }
};

// The device's current view of the mesh: its own address and the approved
// peers, in the order the control plane sent them.
struct meshSnapshot {
  std::string Address;
  std::vector<peer> Peers;

  static constexpr auto jsonFields() {
    return std::tuple{jsonx::field("address", &meshSnapshot::Address),
                      jsonx::field("peers", &meshSnapshot::Peers)};
  }
};

// The body of a rejection: its "error" member, in any letter case.
struct errorAnswer {
  std::string Error;

  static constexpr auto jsonFields() { return std::tuple{jsonx::field("error", &errorAnswer::Error)}; }
};

}  // namespace quorvane::controlplane
