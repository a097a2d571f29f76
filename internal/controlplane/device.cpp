/*
 * Loads the stored identity and asks its server for the peer list. loadApprovedDevice builds on
 * loadIdentity, so no request goes out when the identity cannot be loaded. listsPeerAt takes the
 * origin and credential directly, sends a new request on each call and keeps no list between
 * calls.
 */
#include "internal/controlplane/device.hpp"

#include "internal/controlplane/call.hpp"

namespace quorvane::controlplane {

Result<Identity> loadIdentity(const std::string& statePath, IdentityWording wording) {
  auto id = readIdentity(statePath);
  if (id) return std::move(*id);
  const std::string_view worded =
      id.error().stage == IdentityError::Stage::read ? wording.unreadable : wording.invalid;
  if (worded.empty()) return std::unexpected(std::move(id.error().error));
  return fail(std::string(worded));
}

Result<ApprovedDevice> loadApprovedDevice(const std::string& statePath, IdentityWording wording) {
  auto id = loadIdentity(statePath, wording);
  if (!id) return std::unexpected(std::move(id.error()));
  ApprovedDevice device{std::move(*id), {}};
  if (auto called = call(device.id.server, "/api/agent/peers", device.id.credential, nullptr, device.mesh); !called)
    return std::unexpected(std::move(called.error()));
  return device;
}

bool listsPeerAt(const std::string& origin, const Secret& credential, std::string_view deviceId,
                 std::string_view host) {
  MeshSnapshot list;
  if (!call(origin, "/api/agent/peers", credential, nullptr, list)) return false;
  for (const auto& p : list.peers) {
    // Both must match in the same entry: the right device at another address, or another device at
    // this host, does not count.
    if (p.id == deviceId && p.address == host) return true;
  }
  return false;
}

}  // namespace quorvane::controlplane
