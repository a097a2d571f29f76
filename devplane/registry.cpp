#include "devplane/registry.hpp"

#include <boost/asio/ip/address.hpp>

#include "devplane/secrets.hpp"

namespace quorvane::devplane {

namespace {

constexpr unsigned kLastHost = 0xfffe;  // 10.203.255.254; .255.255 is broadcast

std::string hostAddress(unsigned host) {
  return "10.203." + std::to_string(host >> 8) + "." + std::to_string(host & 0xff);
}

bool isIpAddress(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

}  // namespace

Result<std::string> Registry::mintToken() {
  auto token = randomToken();
  if (!token) return token;
  tokens_.push_back(*token);
  return token;
}

bool Registry::isUnusedToken(std::string_view token) const {
  bool found = false;
  for (const auto& t : tokens_) found |= constantTimeEqual(t, token);
  return found && !token.empty();
}

Result<Device> Registry::enroll(std::string_view token, std::string name, std::string publicKey,
                                std::string endpoint) {
  std::size_t match = tokens_.size();
  for (std::size_t i = 0; i < tokens_.size(); ++i)
    if (constantTimeEqual(tokens_[i], token)) match = i;
  if (token.empty() || match == tokens_.size()) return fail("invalid or used enrollment token");
  if (!isBase64Key32(publicKey)) return fail("public_key must be standard Base64 of 32 bytes");
  auto credential = randomToken();
  if (!credential) return std::unexpected(credential.error());
  auto address = nextAddress();
  if (!address) return fail("no free address is left in 10.203.0.0/16");
  tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(match));
  Device d;
  do d.info.id = "dev-" + std::to_string(nextDeviceNo_++);
  while (idInUse(d.info.id));
  d.info.name = std::move(name);
  d.info.publicKey = std::move(publicKey);
  d.info.address = std::move(*address);
  d.info.endpoint = std::move(endpoint);
  d.credential = std::move(*credential);
  devices_.push_back(d);
  return d;
}

Lookup Registry::findByCredential(std::string_view credential, Device* device) const {
  const Device* match = nullptr;
  for (const auto& d : devices_)
    if (constantTimeEqual(d.credential, credential)) match = &d;
  if (credential.empty() || !match) return Lookup::unknown;
  if (device) *device = *match;
  return match->approved ? Lookup::found : Lookup::pending;
}

Result<Device> Registry::approve(std::string_view id, std::optional<std::string> address) {
  for (auto& d : devices_) {
    if (d.info.id != id) continue;
    if (address) {
      if (!isIpAddress(*address)) return fail("address must be an IP address");
      if (addressInUse(*address, d.info.id)) return fail("address is already in use");
      d.info.address = std::move(*address);
    }
    d.approved = true;
    return d;
  }
  return fail("unknown device");
}

Result<void> Registry::addPeer(Peer peer) {
  if (peer.id.empty()) return fail("id must not be empty");
  if (idInUse(peer.id)) return fail("id is already in use");
  if (!isIpAddress(peer.address)) return fail("address must be an IP address");
  if (addressInUse(peer.address, {})) return fail("address is already in use");
  extraPeers_.push_back(std::move(peer));
  return {};
}

std::vector<Peer> Registry::peersFor(const Device& self) const {
  std::vector<Peer> out;
  for (const auto& d : devices_)
    if (d.approved && d.info.id != self.info.id) out.push_back(d.info);
  out.insert(out.end(), extraPeers_.begin(), extraPeers_.end());
  return out;
}

bool Registry::addressInUse(std::string_view address, std::string_view exceptId) const {
  for (const auto& d : devices_)
    if (d.info.address == address && d.info.id != exceptId) return true;
  for (const auto& p : extraPeers_)
    if (p.address == address) return true;
  return false;
}

bool Registry::idInUse(std::string_view id) const {
  for (const auto& d : devices_)
    if (d.info.id == id) return true;
  for (const auto& p : extraPeers_)
    if (p.id == id) return true;
  return false;
}

std::optional<std::string> Registry::nextAddress() {
  for (; nextHost_ <= kLastHost; ++nextHost_) {
    std::string candidate = hostAddress(nextHost_);
    if (!addressInUse(candidate, {})) {
      ++nextHost_;
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::devplane
