/*
 * Keeps enrollment tokens, devices and extra peers in vectors and moves devices through their
 * life. mintToken() stores a token, enroll() trades it for a device with an id, an address and a
 * credential, and approve() makes that credential resolve to found instead of pending and shows
 * the device to others in peersFor(). Ids and addresses are checked across devices and extra peers
 * together. save() and load() carry the lists and both counters through JSON.
 */
#include "devplane/registry.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "devplane/secrets.hpp"

namespace quorvane::devplane {

namespace json = boost::json;

namespace {

constexpr unsigned kLastHost = 0xfffe;  // 10.203.255.254; .255.255 is broadcast

// The high byte becomes the third octet and the low byte the fourth: 258 is 0x102 and gives
// 10.203.1.2.
std::string hostAddress(unsigned host) {
  return "10.203." + std::to_string(host >> 8) + "." + std::to_string(host & 0xff);
}

bool isIpAddress(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

json::object peerObject(const Peer& p) {
  return {{"id", p.id}, {"name", p.name}, {"public_key", p.publicKey}, {"address", p.address},
          {"endpoint", p.endpoint}};
}

// The string member `key` of `o`, or nothing.
std::optional<std::string> text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// All five members must be strings, though they may be empty. Further members are ignored, so
// load() can also use this on device objects.
std::optional<Peer> peerOf(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto id = text(o, "id"), name = text(o, "name"), key = text(o, "public_key"),
       address = text(o, "address"), endpoint = text(o, "endpoint");
  if (!id || !name || !key || !address || !endpoint) return std::nullopt;
  return Peer{*id, *name, *key, *address, *endpoint};
}

}  // namespace

json::value Registry::save() const {
  json::array tokens, devices, peers;
  for (const auto& t : tokens_) tokens.emplace_back(t);
  for (const auto& d : devices_) {
    json::object o = peerObject(d.info);
    o["credential"] = d.credential;
    o["approved"] = d.approved;
    devices.emplace_back(std::move(o));
  }
  for (const auto& p : extraPeers_) peers.emplace_back(peerObject(p));
  // Saving the counters keeps a restart from going back to numbers already passed, such as an
  // address a device gave up in approve().
  return json::object{{"tokens", std::move(tokens)},
                      {"devices", std::move(devices)},
                      {"peers", std::move(peers)},
                      {"next_host", nextHost_},
                      {"next_device", nextDeviceNo_}};
}

Result<Registry> Registry::load(const json::value& saved) {
  auto bad = [] { return fail("the saved inventory is damaged"); };
  const auto* o = saved.if_object();
  if (!o) return bad();
  const auto* tokens = o->if_contains("tokens");
  const auto* devices = o->if_contains("devices");
  const auto* peers = o->if_contains("peers");
  const auto* nextHost = o->if_contains("next_host");
  const auto* nextDevice = o->if_contains("next_device");
  if (!tokens || !tokens->is_array() || !devices || !devices->is_array() || !peers ||
      !peers->is_array() || !nextHost || !nextHost->is_number() || !nextDevice ||
      !nextDevice->is_number()) {
    return bad();
  }
  Registry r;
  for (const auto& t : tokens->get_array()) {
    if (!t.is_string()) return bad();
    r.tokens_.emplace_back(t.get_string());
  }
  for (const auto& v : devices->get_array()) {
    auto info = peerOf(v);
    if (!info) return bad();
    auto credential = text(v.get_object(), "credential");
    const auto* approved = v.get_object().if_contains("approved");
    if (!credential || !approved || !approved->is_bool()) return bad();
    r.devices_.push_back(Device{std::move(*info), std::move(*credential), approved->get_bool()});
  }
  for (const auto& v : peers->get_array()) {
    auto p = peerOf(v);
    if (!p) return bad();
    r.extraPeers_.push_back(std::move(*p));
  }
  boost::system::error_code ec;
  // Conversion fails for values that unsigned cannot hold exactly, such as -1 or 1.5. The second
  // one runs only if the first worked, because it would overwrite the error.
  r.nextHost_ = nextHost->to_number<unsigned>(ec);
  if (!ec) r.nextDeviceNo_ = nextDevice->to_number<unsigned>(ec);
  if (ec) return bad();
  return r;
}

Result<std::string> Registry::mintToken() {
  auto token = randomToken();
  if (!token) return token;
  tokens_.push_back(*token);
  return token;
}

bool Registry::isUnusedToken(std::string_view token) const {
  // There is no early exit, so the time taken does not show which token matched.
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
  // The steps that return an error are behind us, so a refused enrollment leaves its token usable.
  // The index still holds because tokens_ has not changed since the search.
  tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(match));
  Device d;
  // An extra peer may already hold the next id: with the counter at 3 and a peer dev-3, the device
  // gets dev-4 and the counter ends at 5.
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

// `device` may be null. It is filled for a pending device as well and left alone for an unknown
// credential.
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
    // Both checks come before any change, so a refused address leaves the device as it was. Its
    // own id is excepted, so repeating its current address is accepted.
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
  // Only d.info is copied, which keeps credentials out of the list. Extra peers need no approval.
  for (const auto& d : devices_)
    if (d.approved && d.info.id != self.info.id) out.push_back(d.info);
  out.insert(out.end(), extraPeers_.begin(), extraPeers_.end());
  return out;
}

// Devices still waiting for approval count too, so their addresses stay reserved. Addresses are
// compared as text.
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
