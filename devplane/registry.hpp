// The stand-in's inventory: unused enrollment tokens, enrolled devices and
// extra peers that every approved device sees. Devices enroll pending and
// become visible to others once approved. Each device gets an address from
// 10.203.0.0/16 (10.203.0.2 upwards, skipping addresses already in use).
//
// Not thread-safe: the server uses it from its single I/O thread.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace quorvane::devplane {

// What every other device sees of one peer.
struct Peer {
  std::string id;
  std::string name;
  std::string publicKey;
  std::string address;
  std::string endpoint;
};

struct Device {
  Peer info;
  std::string credential;  // secret bearer of the device; never listed
  bool approved = false;
};

enum class Lookup { found, pending, unknown };

class Registry {
 public:
  // Creates and remembers a new single-use enrollment token.
  Result<std::string> mintToken();

  // True when `token` is a minted token not yet redeemed.
  bool isUnusedToken(std::string_view token) const;

  // Redeems `token` (consumed only when enrollment succeeds) and creates a
  // pending device with a fresh id, credential and address. Fails with
  // "invalid or used enrollment token" when the token is not an unused
  // minted one, or with a sentence about the bad field.
  Result<Device> enroll(std::string_view token, std::string name, std::string publicKey,
                        std::string endpoint);

  // Finds the device whose credential equals `credential` (compared in
  // constant time); `device` is filled for found and pending devices.
  Lookup findByCredential(std::string_view credential, Device* device) const;

  // Approves the device `id`, optionally moving it to `address` (an IP
  // address text). Fails when the id is unknown or the address is invalid
  // or held by another device or peer.
  Result<Device> approve(std::string_view id, std::optional<std::string> address);

  // Adds an approved peer that is not an enrolled device. Fails when its
  // id or address clashes with an existing entry, or a field is invalid.
  Result<void> addPeer(Peer peer);

  // The peer list of `self`: every other approved device in enrollment
  // order, then every extra peer in the order added.
  std::vector<Peer> peersFor(const Device& self) const;

  const std::vector<Device>& devices() const { return devices_; }

  // The whole inventory, unused tokens and credentials included, as a JSON
  // value, and back; load() fails with one sentence on anything it did not
  // write.
  boost::json::value save() const;
  static Result<Registry> load(const boost::json::value& saved);

 private:
  bool addressInUse(std::string_view address, std::string_view exceptId) const;
  bool idInUse(std::string_view id) const;
  std::optional<std::string> nextAddress();

  std::vector<std::string> tokens_;
  std::vector<Device> devices_;
  std::vector<Peer> extraPeers_;
  unsigned nextHost_ = 2;      // next candidate host number inside 10.203.0.0/16
  unsigned nextDeviceNo_ = 1;  // for ids "dev-1", "dev-2", ...
};

}  // namespace quorvane::devplane
