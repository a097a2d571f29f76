#include "internal/tunnel/session.hpp"

#include <malloc.h>

#include <cstdio>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>

#include "internal/base/limiter.hpp"
#include "internal/httpx/origin.hpp"
#include "internal/mux/session.hpp"
#include "internal/tunnel/tunnel_stream.hpp"

namespace quorvane::tunnel {

namespace {

namespace urls = boost::urls;

// How long the agent stays without a stream before it hands freed memory
// back to the system.
constexpr auto kTrimAfterIdle = std::chrono::seconds(1);

// Free stream slots of one session. Stream tasks may outlive their session,
// so each holds the counter it took its slot from.
//
// When the last busy slot is given back, a timer starts; if every slot is
// still free when it fires, the allocator returns its unused memory to the
// system. The allocator keeps freed blocks for reuse, so without this the
// memory of the largest answers forwarded (tens of MiB after a few 8 MiB
// answers) would stay with the agent for the rest of the run. During
// steady traffic no trim happens, and the freed memory is reused.
struct Slots : std::enable_shared_from_this<Slots> {
  explicit Slots(asio::any_io_executor ex) : trimTimer(std::move(ex)) {}

  Limiter streams{kStreamSlots};  // one lease per stream task
  asio::steady_timer trimTimer;
  bool trimArmed = false;
  bool sessionOver = false;  // no more trims: nothing may outlive the session but its tasks
  Clock::time_point idleSince;

  // Called after a stream task's lease went back.
  void giveBack() {
    if (streams.available() != kStreamSlots || sessionOver) return;
    idleSince = Clock::now();
    if (!trimArmed) armTrim(kTrimAfterIdle);
  }

  void armTrim(Clock::duration after) {
    trimArmed = true;
    trimTimer.expires_after(after);
    trimTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->trimArmed = false;
      if (ec || self->streams.available() != kStreamSlots || self->sessionOver) return;
      auto idle = Clock::now() - self->idleSince;
      if (idle < kTrimAfterIdle) {
        self->armTrim(kTrimAfterIdle - idle);
        return;
      }
      (void)::malloc_trim(0);
    });
  }
};

// Serves one accepted stream within its 25-second limit. Cancelled at once
// when the agent context ends. The slot is given back on every way out.
asio::awaitable<void> streamTask(std::shared_ptr<Agent> agent, std::shared_ptr<mux::Stream> stream,
                                 std::shared_ptr<Slots> slots, Limiter::Lease slot,
                                 std::shared_ptr<asio::cancellation_signal> cancel) {
  struct Release {
    std::shared_ptr<Slots> slots;
    Limiter::Lease slot;
    ~Release() {
      slot.release();
      slots->giveBack();
    }
  } release{slots, std::move(slot)};
  // The task's context: the agent context, limited to 25 seconds.
  auto onInterrupt = agent->context.onEnd(
      [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  co_await tunnelStream(Clock::now() + kStreamTaskLimit, *stream, agent->target, *agent->transport);
}

void announceOnStderr(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace

std::string gatewayAddress(std::string_view origin, std::string_view tunnelId) {
  auto url = urls::parse_uri(origin);
  std::string address = "wss://";
  if (url) address += std::string_view(url->encoded_host_and_port());
  address += "/api/agent/tunnel?id=";
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  constexpr urls::grammar::lut_chars kKept = urls::grammar::lut_chars(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~");
  address += urls::encode(tunnelId, kKept, opts);
  return address;
}

asio::awaitable<Error> tunnelSession(std::shared_ptr<Agent> agent, std::string tunnelId,
                                     std::string server, Secret credential,
                                     SessionSettings settings) {
  if (!httpx::isHttpsOrigin(server)) co_return Error{"invalid control-plane origin"};

  // An unwiped copy that cannot be avoided: Beast keeps handshake headers as plain strings.
  std::string bearer = "Bearer ";
  bearer.append(credential.view());
  wsconn::HeaderList headers{{"Authorization", std::move(bearer)}};
  auto conn = co_await wsconn::dial(agent->context, gatewayAddress(server, tunnelId),
                                    std::move(headers), settings.dial);
  if (!conn) co_return Error{"gateway connection unavailable or unauthorized"};
  // The multiplexer owns the connection from here: closing the multiplexer
  // aborts it (closes it at once), and so does dropping it on a failed start.
  (*conn)->setReadLimit(wsconn::kReadLimit);
  auto started = mux::Session::start(std::move(*conn), mux::Role::client, settings.mux);
  if (!started) co_return started.error();
  std::shared_ptr<mux::Session> session = std::move(*started);

  if (settings.announce)
    settings.announce(kConnectedBanner);
  else
    announceOnStderr(kConnectedBanner);

  auto ex = co_await asio::this_coro::executor;
  auto slots = std::make_shared<Slots>(ex);
  Error ended;
  for (;;) {
    auto stream = co_await session->accept();
    if (!stream) {
      ended = stream.error();
      break;
    }
    Limiter::Lease slot = slots->streams.tryLease();
    if (!slot) {
      // All four busy: the gateway sees this stream end without an answer.
      (*stream)->close();
      continue;
    }
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex, streamTask(agent, std::move(*stream), slots, std::move(slot), cancel),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  }
  slots->sessionOver = true;
  slots->trimTimer.cancel();
  session->close();
  co_await session->finished();
  co_return ended;
}

}  // namespace quorvane::tunnel
