#include "internal/httpx/local_transport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/host_port.hpp"
#include "internal/httpx/head_parser.hpp"
#include "internal/httpx/message_writer.hpp"
#include "internal/wsconn/channel.hpp"

namespace quorvane::httpx {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Io = wsconn::Channel::Io;

namespace {

// Methods that ask for nothing but an answer, so sending one a second time
// changes nothing at the application.
bool safeToRepeat(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool informational(unsigned status) { return status >= 100 && status < 200 && status != 101; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Some applications end the status line right after the code ("HTTP/1.1
// 200"), leaving out the space before the empty reason that the parser
// insists on. Given the buffer that starts with the status line and the
// position of its end, adds that space.
void completeStatusLine(wsconn::Buffer& b, std::size_t eol) {
  constexpr std::size_t kBare = 12;  // "HTTP/1.1 200"
  std::string_view have(b.data(), b.size());
  if (eol == kBare && have.starts_with("HTTP/") && isDigit(have[5]) && have[6] == '.' &&
      isDigit(have[7]) && have[8] == ' ' && isDigit(have[9]) && isDigit(have[10]) && isDigit(have[11])) {
    std::string fixed;
    fixed.reserve(have.size() + 1);
    fixed.append(have.substr(0, kBare)).append(" ").append(have.substr(kBare));
    b.clear();
    b.append(fixed.data(), fixed.size());
  }
}

struct Core;
class Op;

// One connection to the application. Its read-readiness wait, once armed,
// stays armed until it fires: while the connection is pooled (no owner)
// data or a close arriving drops it; while an exchange owns it, it tells
// the exchange that the answer may be read. So a pooled connection taken
// for a request costs no system call, and its wait also serves for the
// answer. Readiness is only a hint: whoever it wakes reads, and waits again
// when the read finds nothing.
struct Conn {
  Conn(tcp::socket s, SSL* ssl) : ch(std::move(s), ssl) {}
  wsconn::Channel ch;
  Op* owner = nullptr;
  // The transport's pool, while the connection is in it.
  Core* pool = nullptr;
  bool readWaiting = false;

  void readable(const error_code& ec);
};

// What the exchanges of one transport share: the settings, the pool and
// the one timer that bounds every phase of every exchange. The timer is
// armed for the nearest deadline, moved only when an earlier one comes,
// and looks at every live exchange when it fires; it is stopped when no
// exchange and no pooled connection is left, so it never keeps an idle
// event loop running on its own.
struct Core : std::enable_shared_from_this<Core> {
  explicit Core(asio::any_io_executor e) : ex(std::move(e)), timer(ex) {}

  asio::any_io_executor ex;
  bool https = false;
  tcp::endpoint endpoint;
  std::string serverName;
  bool serverNameIsIp = false;
  LocalTransportSettings settings;
  std::shared_ptr<SSL_CTX> tls;
  std::vector<std::shared_ptr<Conn>> idle;
  std::vector<std::shared_ptr<Op>> live;
  asio::steady_timer timer;
  bool timerArmed = false;
  Clock::time_point timerAt{};

  void armFor(Clock::time_point at);
  void onTimer();
  void removeLive(Op& op);
  void settle();

  // The most recently pooled connection, or nullptr.
  std::shared_ptr<Conn> takeIdle() {
    if (idle.empty()) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    c->pool = nullptr;
    return c;
  }

  // Pools c (which holds nothing unread) when there is room, with its
  // read-readiness wait armed; otherwise closes it.
  void putIdle(std::shared_ptr<Conn> c);

  void dropIdle(Conn* c) {
    auto it = std::ranges::find_if(idle, [&](const auto& p) { return p.get() == c; });
    if (it == idle.end()) return;
    auto keep = std::move(*it);
    idle.erase(it);
    keep->pool = nullptr;
    keep->ch.close();
    settle();
  }

  void closeIdle() {
    for (auto& c : idle) {
      c->pool = nullptr;
      c->ch.close();
    }
    idle.clear();
    settle();
  }
};

void armReadWait(const std::shared_ptr<Conn>& c) {
  c->readWaiting = true;
  c->ch.socket().async_wait(tcp::socket::wait_read, [c](const error_code& ec) {
    c->readWaiting = false;
    c->readable(ec);
  });
}

void Core::putIdle(std::shared_ptr<Conn> c) {
  if (idle.size() >= settings.maxIdle) {
    c->ch.close();
    return;
  }
  c->pool = this;
  if (!c->readWaiting) armReadWait(c);
  idle.push_back(std::move(c));
}

// One exchange: a state machine driven by the readiness of its connection
// and by the transport's timer. Kept alive by the transport's list of live
// exchanges until it ends, and by the handlers it has pending.
class Op final : public LocalTransport::Exchange, public std::enable_shared_from_this<Op> {
 public:
  Op(std::shared_ptr<Core> core, LocalTransport::Done done, Clock::time_point deadline,
     std::size_t bodyLimit)
      : core_(std::move(core)), done_(std::move(done)), deadline_(deadline), bodyLimit_(bodyLimit) {}

  // Sets what is sent: req's head and `body`, which must stay valid until
  // the exchange ends (req.body, or req's body handed over with own()).
  void request(const Request& req, std::string_view body) {
    head_ = requestHead(req);
    body_ = body;
    isHead_ = req.method == "HEAD";
    safe_ = safeToRepeat(req.method);
  }
  void own(std::string body) {
    ownBody_ = std::move(body);
    body_ = ownBody_;
  }

  void run() {
    liveIndex_ = core_->live.size();
    core_->live.push_back(shared_from_this());
    inCall_ = true;
    attempt();
    inCall_ = false;
  }

  void cancel() override {
    if (phase_ == Phase::done) return;
    inCall_ = true;
    finish(Error{"the request to the local application was canceled", ErrorKind::canceled});
    inCall_ = false;
  }

  // The transport's timer found this exchange's phase deadline passed.
  void expire() {
    static constexpr const char* kWhat[] = {
        "connecting to the local application failed: it took too long",
        "TLS handshake with the local application failed: it took too long",
        "writing the request failed: it took too long",
        "reading the answer head failed: it did not come in time",
        "reading the answer body failed: it did not come in time",
    };
    if (phase_ == Phase::done) return;
    finish(Error{kWhat[static_cast<int>(phase_)], ErrorKind::timeout});
  }

  Clock::time_point phaseDeadline() const { return phaseDeadline_; }
  // Where this exchange stands in the transport's list while it runs.
  std::size_t& liveIndex() { return liveIndex_; }

  void readable(const error_code& ec) {
    if (phase_ == Phase::done) return;
    if (ec) return failPhase(ec.message());
    switch (phase_) {
      case Phase::handshaking:
        return handshake();
      case Phase::head:
      case Phase::body:
        return readAnswer();
      default:
        return;  // the answer is read once the whole request is out
    }
  }

 private:
  enum class Phase { connecting, handshaking, writing, head, body, done };
  enum class Step { more, complete, failed };

  void setPhase(Phase p, Clock::time_point until) {
    phase_ = p;
    phaseDeadline_ = until;
    core_->armFor(until);
  }

  Clock::time_point within(std::chrono::milliseconds limit) const {
    return std::min(Clock::now() + limit, deadline_);
  }

  // One attempt: on the most recently pooled connection (first attempt
  // only) or a new one.
  void attempt() {
    if (Clock::now() >= deadline_) return finish(Error{"the request deadline passed", ErrorKind::timeout});
    conn_ = attemptNo_ == 0 ? core_->takeIdle() : nullptr;
    pooled_ = conn_ != nullptr;
    if (conn_) {
      conn_->owner = this;
      return send();
    }
    setPhase(Phase::connecting, within(core_->settings.connectTimeout));
    dialing_.emplace(core_->ex);
    dialing_->async_connect(core_->endpoint,
                            [self = shared_from_this()](const error_code& ec) { self->connected(ec); });
  }

  void connected(const error_code& ec) {
    if (phase_ != Phase::connecting) return;
    if (ec) return finish(Error{"connecting to the local application failed: " + ec.message()});
    error_code ignored;
    dialing_->set_option(tcp::socket::keep_alive(true), ignored);
    dialing_->set_option(tcp::no_delay(true), ignored);
    SSL* ssl = nullptr;
    if (core_->https) {
      ssl = SSL_new(core_->tls.get());
      if (!ssl) return finish(Error{"the TLS session could not be created"});
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      const char* name = core_->serverName.c_str();
      int ok = core_->serverNameIsIp ? X509_VERIFY_PARAM_set1_ip_asc(param, name)
                                     : X509_VERIFY_PARAM_set1_host(param, name, 0);
      if (ok == 1 && !core_->serverNameIsIp) ok = static_cast<int>(SSL_set_tlsext_host_name(ssl, name));
      if (ok != 1) {
        SSL_free(ssl);
        return finish(Error{"setting the verified name failed"});
      }
    }
    conn_ = std::make_shared<Conn>(std::move(*dialing_), ssl);
    dialing_.reset();
    conn_->owner = this;
    if (!core_->https) return send();
    setPhase(Phase::handshaking, within(core_->settings.handshakeTimeout));
    handshake();
  }

  void handshake() {
    Io io = conn_->ch.handshakeStep();
    if (io == Io::progress) return send();
    if (io == Io::failed) {
      return finish(Error{"TLS handshake with the local application failed: " + conn_->ch.error()});
    }
    if (conn_->ch.unsent() > 0) return waitWritable();
    if (!conn_->readWaiting) armReadWait(conn_);
  }

  // Head and body leave together, in one send when the kernel takes them.
  void send() {
    setPhase(Phase::writing, deadline_);
    sentBefore_ = conn_->ch.sent();
    wsconn::Buffer& out = conn_->ch.out();
    out.prepare(head_.size() + body_.size());
    out.append(head_.data(), head_.size());
    out.append(body_.data(), body_.size());
    flushRequest();
  }

  void flushRequest() {
    Io io = conn_->ch.flush();
    if (io == Io::idle) return waitWritable();
    if (io == Io::failed) {
      // Only a request of which not one byte went out may go out again.
      const bool nothingSent = conn_->ch.sent() == sentBefore_;
      return failAttempt(Error{"writing the request failed: " + conn_->ch.error()}, nothingSent);
    }
    setPhase(Phase::head, within(core_->settings.headTimeout));
    // Nothing is read before the socket says an answer is there.
    if (!conn_->readWaiting) armReadWait(conn_);
  }

  void waitWritable() {
    conn_->ch.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
      if (self->phase_ == Phase::done) return;
      if (ec) return self->failPhase(ec.message());
      if (self->phase_ == Phase::handshaking) return self->handshake();
      if (self->phase_ == Phase::writing) return self->flushRequest();
    });
  }

  // Takes what has arrived and reads more until the answer is complete or
  // the socket has nothing more for now.
  void readAnswer() {
    for (;;) {
      Step step = parse();
      if (step == Step::complete) return complete();
      if (step == Step::failed) return;
      // A body of known length is read straight into its buffer; anything
      // else one read at a time into the channel's.
      std::span<char> direct;
      if (sized_) direct = std::span<char>(resp_.body.data(), resp_.body.size());
      Io io = conn_->ch.receive(direct, filled_);
      if (io == Io::progress) continue;
      if (io == Io::idle) {
        if (!conn_->readWaiting) armReadWait(conn_);
        return;
      }
      if (io == Io::ended) return ended();
      return readFailed(conn_->ch.error(), conn_->ch.systemError() == ECONNRESET);
    }
  }

  // True while not one byte of an answer has come: what a connection the
  // application closed while it was pooled shows.
  bool unanswered() const {
    return phase_ == Phase::head && skipped_ == 0 && !lineSeen_ && conn_->ch.in().size() == 0;
  }

  void ended() {
    if (phase_ == Phase::head) {
      return failAttempt(Error{"reading the answer head failed: the connection ended", ErrorKind::endOfData},
                         unanswered() && safe_);
    }
    if (!sized_ && parser_->need_eof()) {
      error_code ec;
      parser_->put_eof(ec);
      if (!ec) return complete();
      return finish(Error{"reading the answer body failed: " + ec.message()});
    }
    finish(Error{"reading the answer body failed: the connection ended before its end", ErrorKind::endOfData});
  }

  void readFailed(const std::string& why, bool reset) {
    if (phase_ == Phase::head) {
      return failAttempt(Error{"reading the answer head failed: " + why}, reset && unanswered() && safe_);
    }
    finish(Error{"reading the answer body failed: " + why});
  }

  void failPhase(const std::string& why) {
    if (phase_ == Phase::head || phase_ == Phase::body) return readFailed(why, false);
    if (phase_ == Phase::handshaking) return finish(Error{"TLS handshake with the local application failed: " + why});
    finish(Error{"writing the request failed: " + why});
  }

  // Feeds the parser what has arrived: the head (after any informational
  // answers), then the body unless it goes straight into the answer's
  // buffer.
  Step parse() {
    wsconn::Buffer& in = conn_->ch.in();
    while (phase_ == Phase::head) {
      if (!parser_) {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(core_->settings.headLimit));
        parser_->body_limit(bodyLimit_);
        if (isHead_) parser_->skip(true);
        lineSeen_ = false;
      }
      if (!lineSeen_) {
        auto eol = std::string_view(in.data(), in.size()).find("\r\n");
        if (eol != std::string_view::npos) {
          completeStatusLine(in, eol);
        } else if (in.size() < core_->settings.headLimit) {
          return Step::more;
        }
        // A longer line is left for the parser to refuse.
        lineSeen_ = true;
      }
      if (in.size() == 0) return Step::more;
      error_code ec;
      const std::size_t used = parser_->put(asio::const_buffer(in.data(), in.size()), ec);
      in.consume(used);
      // A head may be complete and still refused (a length over the limit).
      if (ec && ec != http::error::need_more) return failed("reading the answer head failed: " + ec.message());
      if (!parser_->is_header_done()) {
        if (!ec && used > 0) continue;
        return Step::more;
      }
      if (informational(parser_->status())) {
        if (skipped_ >= 16) return failed("too many informational answers");
        ++skipped_;
        parser_.reset();
        continue;
      }
      if (!headDone()) return Step::failed;
    }
    if (sized_) return filled_ == resp_.body.size() ? Step::complete : Step::more;
    for (;;) {
      if (parser_->is_done()) return Step::complete;
      if (in.size() == 0) return Step::more;
      error_code ec;
      const std::size_t used = parser_->put(asio::const_buffer(in.data(), in.size()), ec);
      in.consume(used);
      if (ec && ec != http::error::need_more) return failed("reading the answer body failed: " + ec.message());
      if (used == 0 && !parser_->is_done()) return Step::more;
    }
  }

  // Takes the header names now: trailer fields the body may add to Beast's
  // message are not part of the answer's header set. A body of known
  // length gets its buffer, sized once and never zero-filled, and what
  // followed the head.
  bool headDone() {
    resp_.headers.addAll(parser_->fields());
    setPhase(Phase::body, deadline_);
    if (parser_->is_done() || !parser_->content_length() || parser_->chunked()) return true;
    // The parser has checked the length against bodyLimit already.
    const auto length = static_cast<std::size_t>(*parser_->content_length());
    try {
      resp_.body = Body::sized(length);
    } catch (const std::bad_alloc&) {
      failed("the answer body does not fit in memory");
      return false;
    }
    wsconn::Buffer& in = conn_->ch.in();
    filled_ = std::min(length, in.size());
    if (filled_) std::memcpy(resp_.body.data(), in.data(), filled_);
    in.consume(filled_);
    sized_ = true;
    return true;
  }

  Step failed(std::string why) {
    finish(Error{std::move(why)});
    return Step::failed;
  }

  void complete() {
    if (!sized_) resp_.body = std::move(parser_->body());
    resp_.version = parser_->version();
    resp_.status = parser_->status();
    resp_.reason = std::string(parser_->reason());
    const bool keep = parser_->keep_alive() && !parser_->need_eof();
    finish(std::move(resp_), keep);
  }

  // Ends this attempt; a pooled connection that failed in a way that
  // allows it gets one more attempt on a new connection.
  void failAttempt(Error why, bool again) {
    if (pooled_ && again && attemptNo_ == 0) {
      closeConnection();
      attemptNo_ = 1;
      return attempt();
    }
    finish(std::move(why));
  }

  void closeConnection() {
    if (!conn_) return;
    conn_->owner = nullptr;
    conn_->ch.close();
    conn_.reset();
  }

  // True when the connection may carry the next request: nothing past the
  // answer's end has arrived (a body after a HEAD, 204 or 304 answer, a
  // second answer would be read as the next request's answer), and the
  // socket was left empty by the last read, or is found empty now.
  bool reusable() {
    wsconn::Channel& ch = conn_->ch;
    if (!ch.socket().is_open() || ch.holdsUnread()) return false;
    return ch.drained() || ch.receive() == Io::idle;
  }

  void finish(Error why) { finish(std::unexpected(std::move(why))); }

  void finish(Result<Response> result, bool keep = false) {
    if (phase_ == Phase::done) return;
    auto self = shared_from_this();
    phase_ = Phase::done;
    if (dialing_) {
      error_code ignored;
      dialing_->close(ignored);
    }
    if (conn_ && keep && reusable()) {
      conn_->owner = nullptr;
      core_->putIdle(std::move(conn_));
    }
    closeConnection();
    core_->removeLive(*this);
    if (inCall_) {
      asio::post(core_->ex, [self, r = std::move(result)]() mutable { self->deliver(std::move(r)); });
      return;
    }
    deliver(std::move(result));
  }

  void deliver(Result<Response> r) {
    auto done = std::move(done_);
    done(std::move(r));
  }

  std::shared_ptr<Core> core_;
  LocalTransport::Done done_;
  Clock::time_point deadline_;
  std::size_t bodyLimit_;
  std::string head_, ownBody_;
  std::string_view body_;
  bool isHead_ = false, safe_ = false;

  Phase phase_ = Phase::connecting;
  Clock::time_point phaseDeadline_{};
  std::size_t liveIndex_ = 0;
  // Inside start() or cancel(): `done` is posted rather than called.
  bool inCall_ = false;
  int attemptNo_ = 0;
  bool pooled_ = false;
  std::optional<tcp::socket> dialing_;
  std::shared_ptr<Conn> conn_;
  std::uint64_t sentBefore_ = 0;

  // The answer.
  std::optional<HeadParser<false>> parser_;
  bool lineSeen_ = false;
  int skipped_ = 0;
  Response resp_;
  bool sized_ = false;
  std::size_t filled_ = 0;
};

void Conn::readable(const error_code& ec) {
  if (owner) return owner->readable(ec);
  if (ec == asio::error::operation_aborted || !pool) return;
  pool->dropIdle(this);
}

void Core::armFor(Clock::time_point at) {
  if (timerArmed && timerAt <= at) return;
  timerArmed = true;
  timerAt = at;
  timer.expires_at(at);
  timer.async_wait([w = weak_from_this(), at](const error_code& ec) {
    auto core = w.lock();
    if (ec || !core || !core->timerArmed || core->timerAt != at) return;
    core->timerArmed = false;
    core->onTimer();
  });
}

void Core::onTimer() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Op>> expired;
  for (const auto& op : live) {
    if (op->phaseDeadline() <= now) expired.push_back(op);
  }
  for (const auto& op : expired) op->expire();
  for (const auto& op : live) armFor(op->phaseDeadline());
}

void Core::removeLive(Op& op) {
  const std::size_t i = op.liveIndex();
  if (i < live.size() && live[i].get() == &op) {
    if (i + 1 != live.size()) {
      live[i] = std::move(live.back());
      live[i]->liveIndex() = i;
    }
    live.pop_back();
  }
  settle();
}

void Core::settle() {
  if (!live.empty() || !idle.empty() || !timerArmed) return;
  timerArmed = false;
  timer.cancel();
}

}  // namespace

struct LocalTransport::Impl {
  std::shared_ptr<Core> core;

  std::shared_ptr<Op> make(Clock::time_point deadline, std::size_t bodyLimit, Done done) {
    return std::make_shared<Op>(core, std::move(done), deadline, bodyLimit);
  }
};

LocalTransport::LocalTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalTransport::~LocalTransport() {
  Core& core = *impl_->core;
  // Each cancel() takes its exchange off the list.
  while (!core.live.empty()) {
    auto op = core.live.back();
    op->cancel();
  }
  core.closeIdle();
}

Result<std::unique_ptr<LocalTransport>> LocalTransport::create(asio::any_io_executor ex, bool https,
                                                               const std::string& dialAddress,
                                                               const std::string& serverName,
                                                               LocalTransportSettings settings) {
  auto core = std::make_shared<Core>(ex);
  core->https = https;
  core->settings = std::move(settings);
  auto split = splitHostPort(dialAddress);
  if (!split || split->port.empty()) return fail("the dial address needs a port");
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(split->host, ec);
  if (ec) return fail("the dial address must be a literal IP address");
  auto port = parsePort(split->port);
  if (!port) return fail("invalid local port");
  core->endpoint = tcp::endpoint(addr, *port);
  core->serverName = serverName;
  asio::ip::make_address(serverName, ec);
  core->serverNameIsIp = !ec;
  if (https) {
    core->tls.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!core->tls) return fail("the TLS context could not be created");
    SSL_CTX* ctx = core->tls.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const int loaded = core->settings.trustFile.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, core->settings.trustFile.c_str(), nullptr);
    if (loaded != 1) return fail("the trust store could not be read");
  }
  auto impl = std::make_unique<Impl>();
  impl->core = std::move(core);
  return std::unique_ptr<LocalTransport>(new LocalTransport(std::move(impl)));
}

std::shared_ptr<LocalTransport::Exchange> LocalTransport::start(Request req, Clock::time_point deadline,
                                                                std::size_t bodyLimit, Done done) {
  auto op = impl_->make(deadline, bodyLimit, std::move(done));
  op->request(req, {});
  op->own(std::move(req.body));
  op->run();
  return op;
}

asio::awaitable<Result<Response>> LocalTransport::roundTrip(const Request& req, Clock::time_point deadline,
                                                            std::size_t bodyLimit) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
      [this, &req, deadline, bodyLimit](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = impl_->make(deadline, bodyLimit, Done(std::move(handler)));
        op->request(req, req.body);
        op->run();
        // A weak reference: the slot lives in the awaiting coroutine, which
        // `done` holds.
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<Op>(op)](asio::cancellation_type) {
            if (auto o = w.lock()) o->cancel();
          });
        }
      },
      asio::use_awaitable);
}

void LocalTransport::closeIdle() { impl_->core->closeIdle(); }

std::size_t LocalTransport::idleCount() const { return impl_->core->idle.size(); }

}  // namespace quorvane::httpx
