#include "internal/files/peer_authorizer.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/host_port.hpp"

namespace quorvane::files {

namespace {

// What a waiting request and its queued call share. The call sets
// `answer` and wakes the request by cancelling its timer, through a handler
// posted to the request's own executor, where `wake` is set and cleared.
struct Pending {
  std::atomic<bool> gone{false};   // the request no longer waits: drop the call
  std::atomic<int> answer{-1};     // -1 not yet, 0 refused, 1 admitted
  asio::steady_timer* wake = nullptr;
};

}  // namespace

Authorize peerAuthorizer(PeerCheck check, BlockingCalls& calls) {
  auto shared = std::make_shared<const PeerCheck>(std::move(check));
  return [shared, &calls](const Transaction& tx) -> asio::awaitable<Admission> {
    std::optional<HostPort> peer = splitHostPort(tx.remoteAddress());
    if (!peer) co_return Admission::refused;
    const auto home = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>();
    asio::steady_timer timer(home);
    pending->wake = &timer;
    // However the wait ends, a call that has not started is dropped and
    // the timer is no longer reachable.
    struct Leave {
      std::shared_ptr<Pending> p;
      ~Leave() {
        p->gone.store(true);
        p->wake = nullptr;
      }
    } leave{pending};
    auto work = [shared, host = std::move(peer->host), pending, home] {
      pending->answer.store((*shared)(host) ? 1 : 0);
      asio::post(home, [pending] {
        if (pending->wake) pending->wake->cancel();
      });
    };
    if (!calls.submit(std::shared_ptr<const std::atomic<bool>>(pending, &pending->gone), std::move(work)))
      co_return calls.stopped() ? Admission::abandoned : Admission::refused;
    // Bounded: each round ends by the answer, the client's departure, the
    // stop of the calls, or the next check interval. A wait given up is no
    // refusal: the call that would have decided was dropped.
    for (;;) {
      if (const int answer = pending->answer.load(); answer >= 0)
        co_return answer == 1 ? Admission::admitted : Admission::refused;
      if (calls.stopped() || tx.clientGone()) co_return Admission::abandoned;
      timer.expires_after(kPeerCheckInterval);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
}

}  // namespace quorvane::files
