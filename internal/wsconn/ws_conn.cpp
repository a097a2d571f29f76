#include "internal/wsconn/ws_conn.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/host_port.hpp"
#include "internal/base/waiter.hpp"
#include "internal/wsconn/batching_layer.hpp"
#include "internal/wsconn/gateway_layer.hpp"
#include "internal/wsconn/proxy.hpp"

namespace quorvane::wsconn {

namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPumpChunk = 65536;
constexpr std::size_t kMaskChunk = 16384 - 14;
constexpr const char* kUserAgent = "quorvane";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Where one handshake attempt goes.
struct Target {
  std::string host;        // decoded, without brackets
  bool hostIsIp = false;
  std::uint16_t port = 443;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string resource;    // path and query ("/" at least)
};

Result<Target> targetOf(const boost::urls::url_view& u) {
  Target t;
  t.host = u.host_address();
  if (t.host.empty()) return fail("the gateway address has no host");
  error_code ec;
  asio::ip::make_address(t.host, ec);
  t.hostIsIp = !ec;
  if (u.has_port()) {
    auto port = parsePort(u.port());
    if (!port) return fail("the gateway address has an invalid port");
    t.port = *port;
  }
  t.hostHeader = std::string(u.encoded_host_and_port());
  t.resource = std::string(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

// Reads "ws"/"wss" as "http"/"https".
std::string httpScheme(std::string_view scheme) {
  std::string s = lowered(scheme);
  if (s == "ws") return "http";
  if (s == "wss") return "https";
  return s;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Everything one connection owns. Coroutines and timer handlers that may
// still run after the Connection object is gone hold a shared_ptr to it.
// Next is the stream under the gateway layer: the TLS stream (the fuzz
// build also uses a plain TCP socket); layerArgs construct the gateway
// layer.
template <class Next>
struct Shared : std::enable_shared_from_this<Shared<Next>> {
  template <class... LayerArgs>
  Shared(asio::any_io_executor e, std::shared_ptr<ssl::context> t, DialSettings st,
         LayerArgs&&... layerArgs)
      : ex(e),
        tls(std::move(t)),
        settings(std::move(st)),
        ws(std::forward<LayerArgs>(layerArgs)...),
        resolver(e),
        guard(e),
        readWake(e),
        writeTimer(e) {}

  asio::any_io_executor ex;
  std::shared_ptr<ssl::context> tls;  // outlives the TLS stream below
  DialSettings settings;
  // Messages go through the batching layer, so that the frames of one
  // writev() leave in one TLS write.
  websocket::stream<BatchingLayer<BasicGatewayLayer<Next>>, false> ws;
  tcp::resolver resolver;

  // One timer for the step in progress (connect, TLS, refused body, close
  // phases); it closes the TCP connection when it fires.
  asio::steady_timer guard;
  std::uint64_t guardGen = 0;
  bool guardFired = false;

  // Byte-stream state.
  beast::flat_buffer inbox;
  bool pumping = false;
  bool endOfData = false;
  std::optional<Error> readFailure;
  asio::steady_timer readWake;
  Clock::time_point readDeadline = kNoDeadline;
  asio::steady_timer writeTimer;
  std::uint64_t writeGen = 0;
  bool writing = false;
  bool writeTimedOut = false;
  Clock::time_point writeDeadline = kNoDeadline;

  bool aborted = false;        // we closed the TCP connection
  bool ctxEnded = false;       // the context ended while the connection was open
  bool userClosed = false;     // close() or abort() was called
  bool closeFrameSent = false; // we started a closing handshake
  enum class ClosePhase { none, writing, waiting, done } closePhase = ClosePhase::none;

  tcp::socket& socket() { return beast::get_lowest_layer(ws); }
  BatchingLayer<BasicGatewayLayer<Next>>& batching() { return ws.next_layer(); }
  BasicGatewayLayer<Next>& gateway() { return ws.next_layer().next_layer(); }
  beast::ssl_stream<tcp::socket>& tlsStream() { return gateway().next_layer(); }

  void abortNow() {
    if (aborted) return;
    aborted = true;
    error_code ec;
    resolver.cancel();
    socket().close(ec);
    readWake.cancel();
  }

  void armGuard(std::chrono::milliseconds d) {
    auto gen = ++guardGen;
    guard.expires_after(d);
    guard.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->guardGen) return;
      self->guardFired = true;
      self->abortNow();
    });
  }

  void disarmGuard() {
    ++guardGen;
    guard.cancel();
  }

  void armWriteTimer() {
    auto gen = ++writeGen;
    if (writeDeadline == kNoDeadline) {
      writeTimer.cancel();
      return;
    }
    writeTimer.expires_at(writeDeadline);
    writeTimer.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->writeGen || !self->writing) return;
      // A message cannot be taken back half-sent: the connection ends.
      self->writeTimedOut = true;
      self->abortNow();
    });
  }

  void startPump() {
    pumping = true;
    asio::co_spawn(ex, pump(this->shared_from_this()), asio::detached);
  }

  // One read of message payload into the inbox, on behalf of readSome.
  // It outlives a readSome that gave up (deadline, close), so a read is
  // never cut off in the middle of a frame.
  static asio::awaitable<void> pump(std::shared_ptr<Shared> s) {
    error_code ec;
    std::size_t n = 0;
    if (s->ws.is_message_done()) {
      // A new message: learn its kind before reading any payload. Beast
      // checks a text payload's UTF-8 as it reads it and closes with 1007
      // on a bad byte, while any text message must get 1003. A read into
      // no room returns once the next data frame's head (and, if it has a
      // payload, at least one payload byte) is in. (The empty buffer
      // points at a real byte: Beast's UTF-8 check does arithmetic on it.)
      char none = 0;
      std::tie(ec, n) = co_await s->ws.async_read_some(asio::buffer(&none, 0), kTuple);
    }
    if (!ec && !s->ws.got_text() && !s->ws.is_message_done()) {
      std::tie(ec, n) = co_await s->ws.async_read_some(s->inbox.prepare(kPumpChunk), kTuple);
    }
    s->pumping = false;
    if (!ec) {
      if (s->ws.got_text()) {
        s->readFailure = Error{"the gateway sent a text message where binary data was expected"};
        s->sendClose(websocket::close_reason(websocket::close_code::unknown_data,
                                             "expected binary message, got text"));
      } else {
        s->inbox.commit(n);
      }
    } else if (ec == websocket::error::closed || s->ws.reason().code != websocket::close_code::none) {
      // The gateway's close frame ends the data, whatever the teardown after
      // it reports (over TLS it fails when the gateway ends the TCP
      // connection without a close_notify).
      auto code = s->ws.reason().code;
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away) {
        s->endOfData = true;
      } else {
        s->readFailure =
            Error{"the gateway closed the connection with code " + std::to_string(code)};
      }
    } else if (ec == websocket::error::message_too_big) {
      s->readFailure = Error{"the gateway sent a message larger than the read limit"};
    } else if (s->ctxEnded) {
      s->readFailure = Error{"the connection's context ended", ErrorKind::canceled};
    } else {
      s->readFailure = Error{"reading from the gateway failed: " + ec.message()};
    }
    s->readWake.cancel();
  }

  // Starts the closing handshake with `why` unless one was started already:
  // 5 s (closeWriteTimeout) until our close frame is written, then 5 s
  // (closeWaitTimeout) for the gateway's; then the TCP connection closes.
  void sendClose(websocket::close_reason why) {
    if (closeFrameSent || aborted) return;
    closeFrameSent = true;
    asio::co_spawn(ex, closer(this->shared_from_this(), std::move(why)), asio::detached);
  }

  static asio::awaitable<void> closer(std::shared_ptr<Shared> s, websocket::close_reason why) {
    s->closePhase = ClosePhase::writing;
    s->armGuard(s->settings.closeWriteTimeout);
    Shared* raw = s.get();
    // The first write to complete once no data message is in flight is our
    // close frame (Beast writes nothing else while closing).
    s->gateway().onWrite([raw] {
      if (raw->closePhase == ClosePhase::writing && !raw->writing) {
        raw->closePhase = ClosePhase::waiting;
        raw->armGuard(raw->settings.closeWaitTimeout);
      }
    });
    auto [ec] = co_await s->ws.async_close(why, kTuple);
    (void)ec;
    s->gateway().onWrite(nullptr);
    s->closePhase = ClosePhase::done;
    s->disarmGuard();
    s->abortNow();
  }
};

template <class Next>
class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(std::shared_ptr<Shared<Next>> s, Context& ctx) : s_(std::move(s)) {
    Shared<Next>* raw = s_.get();
    sub_ = ctx.onEnd([raw] {
      raw->ctxEnded = true;
      raw->abortNow();
    });
  }

  ~ConnectionImpl() override {
    sub_.reset();
    // A closing handshake in progress finishes on its own (bounded by its
    // timers); otherwise nothing may keep the socket open.
    if (!s_->closeFrameSent) s_->abortNow();
  }

  void setReadLimit(std::size_t bytes) override { s_->ws.read_message_max(bytes); }

  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) override {
    auto s = s_;  // `this` may be gone when the wait ends
    for (;;) {
      if (s->ctxEnded) co_return fail("the connection's context ended", ErrorKind::canceled);
      if (s->userClosed) co_return fail("the WebSocket connection is closed");
      if (s->inbox.size() > 0) {
        if (buf.empty()) co_return std::size_t{0};
        auto n = asio::buffer_copy(asio::buffer(buf.data(), buf.size()), s->inbox.data());
        s->inbox.consume(n);
        co_return n;
      }
      if (s->endOfData) co_return std::size_t{0};
      if (s->readFailure) co_return std::unexpected(*s->readFailure);
      if (s->aborted) co_return fail("the WebSocket connection is closed");
      if (buf.empty()) co_return std::size_t{0};
      if (Clock::now() >= s->readDeadline) co_return fail("i/o deadline reached", ErrorKind::timeout);
      if (!s->pumping) s->startPump();
      co_await park(s->readWake, s->readDeadline);
    }
  }

  asio::awaitable<Result<void>> write(std::span<const std::byte> data) override {
    std::span<const std::byte> one[] = {data};
    co_return co_await writev(one);
  }

  // One binary message per non-empty piece, as write() would send them;
  // all but the last are held back by the batching layer so that the
  // messages leave together in one TLS write.
  asio::awaitable<Result<void>> writev(std::span<const std::span<const std::byte>> pieces) override {
    auto s = s_;
    if (s->ctxEnded) co_return fail("the connection's context ended", ErrorKind::canceled);
    if (s->userClosed || s->aborted || s->closeFrameSent) {
      co_return fail("the WebSocket connection is closed");
    }
    if (s->writing) co_return fail("another write is in progress");
    std::size_t last = pieces.size();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!pieces[i].empty()) last = i;
    }
    if (last == pieces.size()) co_return Result<void>{};
    if (Clock::now() >= s->writeDeadline) co_return fail("i/o deadline reached", ErrorKind::timeout);
    s->writing = true;
    s->writeTimedOut = false;
    s->armWriteTimer();
    error_code ec;
    for (std::size_t i = 0; i <= last && !ec; ++i) {
      if (pieces[i].empty()) continue;
      if (i != last) s->batching().holdNextMessage();
      auto [wec, n] = co_await s->ws.async_write(asio::buffer(pieces[i].data(), pieces[i].size()), kTuple);
      (void)n;
      ec = wec;
    }
    s->writing = false;
    ++s->writeGen;
    s->writeTimer.cancel();
    if (s->writeTimedOut) co_return fail("i/o deadline reached", ErrorKind::timeout);
    if (s->ctxEnded) co_return fail("the connection's context ended", ErrorKind::canceled);
    if (ec) co_return fail("writing to the gateway failed: " + ec.message());
    co_return Result<void>{};
  }

  void close() override {
    Shared<Next>& s = *s_;
    if (s.userClosed) return;
    s.userClosed = true;
    s.readWake.cancel();
    if (s.aborted || s.closeFrameSent || s.endOfData || s.readFailure || !s.ws.is_open()) {
      if (!s.closeFrameSent) s.abortNow();
      return;
    }
    s.sendClose(websocket::close_reason(websocket::close_code::normal));
  }

  // A closing handshake of ours already under way (close(), or the answer
  // to a text message) runs to its end within its limits, so that its
  // close frame is not lost; otherwise the TCP connection closes at once.
  void abort() override {
    Shared<Next>& s = *s_;
    s.userClosed = true;
    s.readWake.cancel();
    if (s.closeFrameSent) return;
    s.abortNow();
  }

  void setReadDeadline(Clock::time_point t) override {
    s_->readDeadline = t;
    s_->readWake.cancel();
  }

  void setWriteDeadline(Clock::time_point t) override {
    s_->writeDeadline = t;
    if (s_->writing) s_->armWriteTimer();
  }

  asio::any_io_executor executor() override { return s_->ex; }

 private:
  std::shared_ptr<Shared<Next>> s_;
  Context::Subscription sub_;
};

// The product's stream under the gateway layer.
using TlsNext = beast::ssl_stream<tcp::socket>;
using TlsShared = Shared<TlsNext>;

// The outcome of one handshake attempt: a connection, a redirect, or an
// error.
template <class Next>
struct BasicAttempt {
  BasicAttempt() = default;
  BasicAttempt(Error e) : error(std::move(e)) {}

  std::shared_ptr<Shared<Next>> conn;
  std::optional<std::string> location;  // a redirect to follow
  std::optional<Error> error;
};
using Attempt = BasicAttempt<TlsNext>;

Error failed(std::string message, ErrorKind kind = ErrorKind::other) {
  return Error{std::move(message), kind};
}

// Holds a connection being opened: the context's end aborts it, and every
// way out of the opening that has not handed it on (moved `s` away) makes
// whatever is still pending fail promptly, so the guard's handler lets go
// of the state.
template <class Next>
class Opening {
 public:
  Opening(Context& ctx, std::shared_ptr<Shared<Next>>& s)
      : s_(s), sub_(ctx.onEnd([raw = s.get()] { raw->abortNow(); })) {}
  ~Opening() {
    if (s_) {
      s_->disarmGuard();
      s_->abortNow();
    }
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

 private:
  std::shared_ptr<Shared<Next>>& s_;
  Context::Subscription sub_;
};

template <class Next>
asio::awaitable<BasicAttempt<Next>> upgrade(Context& ctx, Shared<Next>* s, const Target& t,
                                            const HeaderList& headers,
                                            const DialSettings& settings);

asio::awaitable<Attempt> attempt(Context& ctx, const Target& t, const HeaderList& headers,
                                 const std::shared_ptr<ssl::context>& tls,
                                 const DialSettings& settings) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<TlsShared>(ex, tls, settings, ex, *tls);
  Opening<TlsNext> opening(ctx, s);
  auto canceled = [&] { return ctx.ended(); };

  auto proxy = proxyFromEnvironment(t.host);
  if (!proxy) co_return failed(proxy.error().message);

  // TCP: to the proxy or to the gateway, within the connect limit (which
  // also covers the proxy's CONNECT exchange).
  std::string dialHost = *proxy ? (*proxy)->host : t.host;
  std::uint16_t dialPort = *proxy ? (*proxy)->port : t.port;
  s->armGuard(settings.connectTimeout);
  auto [rec, endpoints] =
      co_await s->resolver.async_resolve(dialHost, std::to_string(dialPort), kTuple);
  if (canceled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
  if (s->guardFired) co_return failed("connecting to the gateway timed out", ErrorKind::timeout);
  if (rec) co_return failed("resolving " + dialHost + " failed: " + rec.message());
  error_code cec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (s->aborted) break;
    error_code ignored;
    s->socket().close(ignored);
    std::tie(cec) = co_await s->socket().async_connect(entry.endpoint(), kTuple);
    if (!cec) break;
  }
  if (canceled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
  if (s->guardFired) co_return failed("connecting to the gateway timed out", ErrorKind::timeout);
  if (cec) co_return failed("connecting to " + dialHost + " failed: " + cec.message());
  {
    error_code ignored;
    s->socket().set_option(tcp::no_delay(true), ignored);
  }

  if (*proxy) {
    const std::string authority = joinHostPort(t.host, t.port);
    http::request<http::empty_body> req(http::verb::connect, authority, 11);
    req.set(http::field::host, authority);
    req.set(http::field::user_agent, kUserAgent);
    if (!(*proxy)->authorization.empty()) {
      req.set(http::field::proxy_authorization, (*proxy)->authorization);
    }
    auto [wec, wn] = co_await http::async_write(s->socket(), req, kTuple);
    (void)wn;
    if (!wec) {
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> p;
      p.header_limit(16384);
      p.skip(true);  // a 2xx answer to CONNECT has no body
      auto [pec, pn] = co_await http::async_read_header(s->socket(), buf, p, kTuple);
      (void)pn;
      if (canceled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
      if (s->guardFired) co_return failed("connecting through the proxy timed out", ErrorKind::timeout);
      if (pec) co_return failed("the proxy's answer could not be read: " + pec.message());
      unsigned status = p.get().result_int();
      if (status < 200 || status > 299) {
        co_return failed("the proxy refused the tunnel with status " + std::to_string(status));
      }
      // The gateway speaks only after our TLS hello: anything more is not
      // from a well-behaved proxy.
      if (buf.size() > 0) co_return failed("the proxy sent unexpected bytes after its answer");
    } else {
      if (canceled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
      co_return failed("writing the CONNECT request failed: " + wec.message());
    }
  }

  // TLS with the certificate checked against the gateway's name or address.
  SSL* h = s->tlsStream().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(h);
  int ok = t.hostIsIp ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  if (ok != 1) co_return failed("setting the verified gateway name failed");
  if (!t.hostIsIp) SSL_set_tlsext_host_name(h, t.host.c_str());
  s->armGuard(settings.tlsTimeout);
  auto [hec] = co_await s->tlsStream().async_handshake(ssl::stream_base::client, kTuple);
  if (canceled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
  if (s->guardFired) co_return failed("the TLS handshake with the gateway timed out", ErrorKind::timeout);
  if (hec) co_return failed("the TLS handshake with the gateway failed: " + hec.message());
  s->disarmGuard();

  Attempt a = co_await upgrade(ctx, s.get(), t, headers, settings);
  if (!a.error && !a.location) a.conn = std::move(s);
  co_return a;
}

// The opening handshake over s's open connection (after TLS where Next is
// a TLS stream) and the connection's settings for its life as a byte
// stream. Returns a redirect, an error, or neither (the upgrade succeeded);
// the caller owns s and sets conn.
template <class Next>
asio::awaitable<BasicAttempt<Next>> upgrade(Context& ctx, Shared<Next>* s, const Target& t,
                                            const HeaderList& headers,
                                            const DialSettings& settings) {
  // The upgrade: no time limit but the context's; a refused answer's body
  // gets refusalBodyTimeout from the end of its head.
  s->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  s->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(http::field::user_agent, kUserAgent);
    req.set(http::field::connection, "Upgrade");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  s->ws.binary(true);
  s->ws.auto_fragment(false);
  // Payload is masked in chunks of this size, each one TLS record (with
  // the largest frame header, 14 bytes, the first still fits in one).
  s->ws.write_buffer_bytes(kMaskChunk);
  s->ws.secure_prng(true);
  s->ws.read_message_max(kReadLimit);
  s->gateway().watch(settings.refusalBodyLimit,
                           [s] { s->armGuard(s->settings.refusalBodyTimeout); });
  websocket::response_type res;
  auto [wsec] = co_await s->ws.async_handshake(res, t.hostHeader, t.resource, kTuple);
  s->gateway().stopWatching();
  s->disarmGuard();
  if (ctx.ended()) co_return failed("the dial was cancelled", ErrorKind::canceled);
  const auto& answer = s->gateway().answer();
  if (answer.headDone && answer.status != 101) {
    if (isRedirect(answer.status) && !answer.location.empty()) {
      BasicAttempt<Next> a;
      a.location = answer.location;
      co_return a;
    }
    co_return failed("the gateway refused the WebSocket upgrade with status " +
                     std::to_string(answer.status));
  }
  if (wsec) co_return failed("the gateway's upgrade answer is not acceptable: " + wsec.message());
  for (const auto& f : res) {
    if (f.name() == http::field::sec_websocket_protocol && !f.value().empty()) {
      co_return failed("the gateway selected a subprotocol that was not offered");
    }
    if (f.name() == http::field::sec_websocket_extensions &&
        f.value().find_first_not_of(" \t,") != beast::string_view::npos) {
      co_return failed("the gateway selected an extension that was not offered");
    }
  }
  // From here Beast bounds a closing handshake it runs itself (echoing the
  // gateway's close frame, or failing the connection) by the close limits.
  s->ws.set_option(websocket::stream_base::timeout{
      settings.closeWriteTimeout + settings.closeWaitTimeout, websocket::stream_base::none(),
      false});
  co_return BasicAttempt<Next>{};
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Connection>>> dial(Context& ctx, std::string url,
                                                          HeaderList headers,
                                                          DialSettings settings) {
  if (ctx.ended()) co_return fail("the dial was cancelled", ErrorKind::canceled);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return fail("the gateway address is not a valid URL");
  boost::urls::url current(*parsed);
  if (httpScheme(current.scheme()) != "https") {
    co_return fail("the gateway address must use wss or https");
  }
  const std::string originalHost = lowered(current.host_address());

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  {
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    error_code ec;
    tls->set_verify_mode(ssl::verify_peer, ec);
    if (settings.trustFile.empty()) {
      tls->set_default_verify_paths(ec);
    } else {
      tls->load_verify_file(settings.trustFile, ec);
    }
    if (ec) co_return fail("the trust store could not be read");
  }

  for (int redirects = 0;; ++redirects) {
    auto target = targetOf(current);
    if (!target) co_return std::unexpected(target.error());
    Attempt a = co_await attempt(ctx, *target, headers, tls, settings);
    if (a.error) co_return std::unexpected(*a.error);
    if (a.conn) co_return std::unique_ptr<Connection>(new ConnectionImpl(std::move(a.conn), ctx));
    if (redirects >= settings.maxRedirects) co_return fail("the gateway redirected too often");
    auto ref = boost::urls::parse_uri_reference(*a.location);
    if (!ref) co_return fail("the gateway redirected to an invalid address");
    boost::urls::url next;
    if (auto r = boost::urls::resolve(current, *ref, next); !r) {
      co_return fail("the gateway redirected to an invalid address");
    }
    // The bearer credential goes along: only to the same host, and only
    // over TLS.
    if (httpScheme(next.scheme()) != "https") {
      co_return fail("the gateway redirected to an address without TLS");
    }
    if (lowered(next.host_address()) != originalHost) {
      co_return fail("the gateway redirected to another host");
    }
    next.set_scheme("https");
    current = std::move(next);
  }
}

#ifdef QUORVANE_WS_PLAIN
asio::awaitable<Result<std::unique_ptr<Connection>>> upgradeOverTcp(Context& ctx, tcp::socket socket,
                                                                    std::string host,
                                                                    std::string resource,
                                                                    HeaderList headers,
                                                                    DialSettings settings) {
  using PlainShared = Shared<tcp::socket>;
  if (ctx.ended()) co_return fail("the dial was cancelled", ErrorKind::canceled);
  auto ex = socket.get_executor();
  auto s = std::make_shared<PlainShared>(ex, nullptr, settings, std::move(socket));
  Opening<tcp::socket> opening(ctx, s);
  Target t;
  t.host = host;
  t.hostHeader = host;
  t.resource = resource;
  auto a = co_await upgrade(ctx, s.get(), t, headers, settings);
  if (a.error) co_return std::unexpected(*a.error);
  if (a.location) co_return fail("the gateway redirected, which a plain connection does not follow");
  co_return std::unique_ptr<Connection>(new ConnectionImpl(std::move(s), ctx));
}
#endif

}  // namespace quorvane::wsconn
