// The control plane's answer records, as the agent reads them. Member names
// match without regard to letter case; missing members stay empty and
// nothing is validated further.
//
//   POST /api/enroll       -> EnrollAnswer
//   GET  /api/agent/peers  -> MeshSnapshot, for every caller
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/base/secret.hpp"
#include "internal/jsonx/decode.hpp"

namespace quorvane::controlplane {

// What redeeming an enrollment token yields.
struct EnrollAnswer {
  std::string id;
  Secret credential;       // bearer for every later call
  std::string address;

  static constexpr auto jsonFields() {
    return std::tuple{jsonx::field("id", &EnrollAnswer::id),
                      jsonx::field("credential", &EnrollAnswer::credential),
                      jsonx::field("address", &EnrollAnswer::address)};
  }
};

// One approved peer device of the mesh.
struct Peer {
  std::string id;         // the device's identifier at the control plane
  std::string name;
  std::string publicKey;  // WireGuard public key, standard Base64
  std::string address;    // host address without a prefix length
  std::string endpoint;   // "IP:port" or empty

  static constexpr auto jsonFields() {
    return std::tuple{jsonx::field("id", &Peer::id), jsonx::field("name", &Peer::name),
                      jsonx::field("public_key", &Peer::publicKey), jsonx::field("address", &Peer::address),
                      jsonx::field("endpoint", &Peer::endpoint)};
  }
};

// The device's current view of the mesh: its own address and the approved
// peers, in the order the control plane sent them.
struct MeshSnapshot {
  std::string address;
  std::vector<Peer> peers;

  static constexpr auto jsonFields() {
    return std::tuple{jsonx::field("address", &MeshSnapshot::address),
                      jsonx::field("peers", &MeshSnapshot::peers)};
  }
};

// The body of a rejection: its "error" member, in any letter case.
struct ErrorAnswer {
  std::string error;

  static constexpr auto jsonFields() { return std::tuple{jsonx::field("error", &ErrorAnswer::error)}; }
};

}  // namespace quorvane::controlplane
