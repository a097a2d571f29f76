#include "cmd/quorvane/files_authorizer.hpp"

#include <memory>
#include <tuple>
#include <vector>

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/controlplane/call.hpp"
#include "internal/controlplane/wipe.hpp"

namespace quorvane {

namespace {

namespace asio = boost::asio;

// The narrow view of the peer list the authorizer reads.
struct peerRef {
  std::string ID;
  std::string Address;
  static constexpr auto jsonFields() {
    return std::tuple{jsonx::field("id", &peerRef::ID), jsonx::field("address", &peerRef::Address)};
  }
};
struct peerRefs {
  std::vector<peerRef> Peers;
  static constexpr auto jsonFields() { return std::tuple{jsonx::field("peers", &peerRefs::Peers)}; }
};

struct Settings {
  std::string origin, credential, allowed;
  ~Settings() { controlplane::wipe(credential); }
};

}  // namespace

std::optional<std::string> splitHost(std::string_view s) {
  std::string_view host;
  std::size_t colon;
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    colon = close + 1;
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (s.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

namespace {

// One peer-list call: true when the allowed device is listed at `host`.
bool admits(const Settings& settings, const std::string& host) {
  peerRefs list;
  auto called = controlplane::call(settings.origin, "/api/agent/peers", settings.credential, nullptr, list);
  if (!called) return false;
  for (const auto& p : list.Peers) {
    if (p.ID == settings.allowed && p.Address == host) return true;
  }
  return false;
}

}  // namespace

files::Authorize peerAuthorizer(std::string origin, std::string credential, std::string allowedDevice,
                                asio::any_io_executor blockingPool) {
  auto settings = std::make_shared<const Settings>(
      Settings{std::move(origin), std::move(credential), std::move(allowedDevice)});
  return [settings, blockingPool](const files::Exchange& ex) -> asio::awaitable<bool> {
    std::optional<std::string> host = splitHost(ex.remoteAddress());
    if (!host) co_return false;
    // The call blocks (libcurl), so it runs on the pool and hands its
    // answer back through a thread-safe channel; this coroutine waits on
    // the connection's own executor. The channel is shared so that it
    // outlives whichever side finishes last.
    using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
    auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
    asio::post(blockingPool, std::bind(
        [](const std::shared_ptr<const Settings>& s, const std::string& h, const std::shared_ptr<Answer>& ch) {
          ch->try_send(boost::system::error_code{}, admits(*s, h));
        },
        settings, std::move(*host), answer));
    auto [ec, ok] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec && ok;
  };
}

}  // namespace quorvane
