// Dialling the gateway: TCP (optionally through a CONNECT proxy), TLS on
// the socket, redirects, the upgrade request and the check of its answer
// (dial.hpp, and plain.hpp for the fuzz build's way without TLS). The
// live connection is connection.cpp's.
#include "internal/wsconn/dial.hpp"

#include <optional>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/ascii.hpp"
#include "internal/base/host_port.hpp"
#include "internal/wsconn/plain.hpp"
#include "internal/wsconn/proxy.hpp"

namespace quorvane::wsconn {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited asio operation yield its error_code as the first tuple element instead of
// throwing, so each step can choose its own error text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kUserAgent = "quorvane";
// RFC 6455 fixes this text for both sides. It has to match byte for byte, or check101() finds the
// wrong accept value in a correct answer.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* p, std::size_t n) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a NUL that needs
  // room here and is cut off by the resize. The 16-byte nonce takes a 25-byte buffer and leaves 24
  // characters; a 20-byte SHA-1 takes 29 and leaves 28.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Sec-WebSocket-Accept for `key`: Base64 of SHA-1 of key and the GUID.
std::string acceptFor(std::string_view key) {
  std::string in(key);
  in.append(kAcceptGuid);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base64(md, len);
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
  // Parsing as an address is the test for a literal. The result decides in attempt() whether the
  // certificate is matched by address or by name, and whether SNI is sent.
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
  std::string s = asciiLowered(scheme);
  if (s == "ws") return "http";
  if (s == "wss") return "https";
  // Other schemes come back lowered but otherwise unchanged, so the callers' comparison with
  // "https" turns them down together with "ws" and "http".
  return s;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One connection being opened: the socket (inside the channel once TLS
// starts) and one timer for the step in progress, which closes the socket
// when it fires. Shared with the timer's handler.
struct Opening : std::enable_shared_from_this<Opening> {
  explicit Opening(asio::any_io_executor ex) : resolver(ex), socket(ex), guard(ex) {}

  tcp::resolver resolver;
  tcp::socket socket;
  std::unique_ptr<Channel> channel;
  asio::steady_timer guard;
  // Number of the current arming. Arming and disarming both raise it, so a handler that was
  // already queued when the step ended sees a different number and does nothing.
  std::uint64_t guardGen = 0;
  // Tells a timeout apart from other failures, since both reach the coroutine as a failed
  // operation. Cleared by armGuard() but not by disarmGuard().
  bool guardFired = false;
  // Set once and never cleared: an Opening serves a single attempt, and a redirect gets a new one.
  bool aborted = false;

  // Once the channel exists, the socket member has been moved from, so closing has to go through
  // the channel to reach the live connection.
  tcp::socket& sock() { return channel ? channel->socket() : socket; }

  // Doesn't report anything itself. Cancelling the resolver and closing the socket makes the
  // pending operation complete with an error; the coroutine then resumes and asks ctx.ended() and
  // guardFired for the reason.
  void abortNow() {
    if (aborted) return;
    aborted = true;
    error_code ignored;
    resolver.cancel();
    sock().close(ignored);
  }

  void armGuard(std::chrono::milliseconds d) {
    // Arming again replaces the earlier limit, so a step can go straight from one guard to the
    // next without disarming in between.
    auto gen = ++guardGen;
    guardFired = false;
    guard.expires_after(d);
    // The handler holds a shared_ptr because it may run after the attempt's coroutine has finished
    // and dropped its own reference.
    guard.async_wait([self = shared_from_this(), gen](error_code ec) {
      // ec is set when the wait was cancelled. The generation check covers a timer that had
      // already expired, whose handler arrives without an error although its step is over.
      if (ec || gen != self->guardGen) return;
      self->guardFired = true;
      self->abortNow();
    });
  }

  void disarmGuard() {
    ++guardGen;
    guard.cancel();
  }
};

// Keeps an opening bound to the context, and cleans it up on every way out
// that did not hand its channel on.
class OpeningScope {
 public:
  // The callback holds a raw pointer. sub_ is declared after o_ and is therefore destroyed first,
  // while the Opening is still held.
  OpeningScope(Context& ctx, std::shared_ptr<Opening> o)
      : o_(std::move(o)), sub_(ctx.onEnd([raw = o_.get()] { raw->abortNow(); })) {}
  // On success attempt() has moved the channel out and the socket member is empty, so nothing is
  // closed here. After an error or a redirect the connection is still in o_ and gets closed.
  ~OpeningScope() {
    o_->disarmGuard();
    if (o_->channel || o_->socket.is_open()) o_->abortNow();
  }
  OpeningScope(const OpeningScope&) = delete;
  OpeningScope& operator=(const OpeningScope&) = delete;

 private:
  std::shared_ptr<Opening> o_;
  Context::Subscription sub_;
};

// The outcome of one handshake attempt: an upgraded channel, a redirect,
// or an error.
struct Attempt {
  Attempt() = default;
  // Implicit on purpose of use: `co_return failed(...)` in a coroutine returning Attempt converts
  // through this constructor.
  Attempt(Error e) : error(std::move(e)) {}
  std::unique_ptr<Channel> channel;
  std::optional<std::string> location;
  std::optional<Error> error;
};

Error failed(std::string message, ErrorKind kind = ErrorKind::other) {
  return Error{std::move(message), kind};
}

// Checks a 101 answer: HTTP/1.1, the upgrade tokens, the accept value, no
// subprotocol and no extension selected.
std::optional<Error> check101(const http::response<http::string_body>& res, const std::string& key) {
  auto bad = [](std::string why) { return failed("the gateway's upgrade answer is not acceptable: " + why); };
  // Beast encodes the version as major times 10 plus minor, so 11 is HTTP/1.1 and an HTTP/1.0
  // answer gives 10.
  if (res.version() != 11) return bad("not HTTP/1.1");
  // token_list splits at commas and compares without regard to case, so "Connection: keep-alive,
  // Upgrade" passes the next check.
  if (!http::token_list(res[http::field::upgrade]).exists("websocket")) return bad("no upgrade to websocket");
  if (!http::token_list(res[http::field::connection]).exists("upgrade")) return bad("no connection upgrade");
  if (res[http::field::sec_websocket_accept] != acceptFor(key)) return bad("wrong Sec-WebSocket-Accept");
  // Goes over all fields because a header may be repeated, while res[...] would show just the
  // first one. Empty values, or an extension value made of separators such as " , ", select
  // nothing and are accepted.
  for (const auto& f : res) {
    if (f.name() == http::field::sec_websocket_protocol && !f.value().empty()) {
      return failed("the gateway selected a subprotocol that was not offered");
    }
    if (f.name() == http::field::sec_websocket_extensions &&
        f.value().find_first_not_of(" \t,") != beast::string_view::npos) {
      return failed("the gateway selected an extension that was not offered");
    }
  }
  return std::nullopt;
}

// The opening handshake over o's channel: the upgrade request, then its
// answer within upgradeTimeout. Returns a redirect, an error, or neither
// (the upgrade succeeded; bytes after the answer stay in the channel).
asio::awaitable<Attempt> upgrade(Context& ctx, Opening& o, const Target& t, const HeaderList& headers,
                                 const DialSettings& settings) {
  Channel& ch = *o.channel;
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) co_return failed("no random bytes for the WebSocket key");
  const std::string key = base64(nonce, sizeof nonce);
  {
    http::request<http::empty_body> req(http::verb::get, t.resource, 11);
    req.set(http::field::host, t.hostHeader);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::user_agent, kUserAgent);
    // set() replaces a field of the same name, so a caller's User-Agent wins over the default.
    // Callers must not pass Sec-WebSocket-Key: the answer is checked against `key`, not against
    // what was sent.
    for (const auto& [name, value] : headers) req.set(name, value);
    std::ostringstream head;
    head << req;
    const std::string text = head.str();
    ch.out().append(text.data(), text.size());
  }
  auto cancelled = [&] { return ctx.ended(); };
  // One guard covers both sending the request and waiting for the answer's head. It also replaces
  // the connect guard, which is still running on the plain path.
  o.armGuard(settings.upgradeTimeout);
  if (auto sent = co_await ch.sendAll(); !sent) {
    // Cancellation is asked about first, since it and the guard both end in a closed socket and
    // look alike in the channel's error.
    if (cancelled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
    if (o.guardFired) co_return failed("the gateway did not answer the WebSocket upgrade in time", ErrorKind::timeout);
    co_return failed("writing the upgrade request failed: " + sent.error().message);
  }

  http::response_parser<http::string_body> p;
  p.header_limit(16384);
  // A refusal's body is read up to refusalBodyLimit bytes (counted below,
  // not refused up front by its stated length) and then dropped.
  p.body_limit(boost::none);
  bool headDone = false;
  std::optional<Error> ioError;
  for (;;) {
    error_code ec;
    // put() may stop after the head, so it's called again for the body. A 101 is complete at the
    // end of its head, which leaves any following WebSocket bytes in ch.in() for the channel's new
    // owner.
    while (ch.in().size() > 0 && !p.is_done()) {
      std::size_t n = p.put(asio::buffer(ch.in().data(), ch.in().size()), ec);
      ch.in().consume(n);
      if (ec) break;
      // No progress means the parser needs bytes that haven't arrived; without this break the loop
      // would spin on the same input.
      if (n == 0) break;
    }
    // An incomplete message is not an error here, just the signal to receive more.
    if (ec == http::error::need_more) ec = {};
    if (!headDone && p.is_header_done()) {
      headDone = true;
      // A refusal's body gets refusalBodyTimeout from the end of its head.
      if (p.get().result_int() != 101) o.armGuard(settings.refusalBodyTimeout);
    }
    // Counted after the buffered input was parsed, so the body can exceed the limit by what
    // arrived with the last read.
    if (headDone && p.get().body().size() >= settings.refusalBodyLimit) break;
    if (ec || p.is_done()) {
      // A parse error after the head is dropped: the status is known by then and decides the
      // outcome.
      if (ec && !headDone) ioError = failed("the gateway's upgrade answer is not acceptable: " + ec.message());
      break;
    }
    auto more = co_await ch.receiveMore();
    if (!more) {
      // A body without a stated length ends when the connection does, which put_eof() tells the
      // parser.
      if (more.error().kind == ErrorKind::endOfData && headDone) {
        error_code eof;
        p.put_eof(eof);
      }
      if (cancelled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
      // With the head read, a timeout or read error in the body only ends the reading. The refusal
      // or redirect is still reported from the head.
      if (!headDone) {
        if (o.guardFired) {
          co_return failed("the gateway did not answer the WebSocket upgrade in time", ErrorKind::timeout);
        }
        ioError = failed("the gateway's upgrade answer could not be read: " + more.error().message);
      }
      break;
    }
  }
  o.disarmGuard();
  if (cancelled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
  if (ioError) co_return *ioError;
  const auto& res = p.get();
  const unsigned status = res.result_int();
  if (status != 101) {
    // A redirect status without a Location can't be followed and is reported as a refusal below.
    auto location = res[http::field::location];
    if (isRedirect(status) && !location.empty()) {
      Attempt a;
      a.location = std::string(location);
      co_return a;
    }
    co_return failed("the gateway refused the WebSocket upgrade with status " + std::to_string(status));
  }
  if (auto bad = check101(res, key)) co_return *bad;
  // Neither error nor location means success. The channel is still in o, and attempt() moves it
  // into the result.
  co_return Attempt{};
}

using SslCtx = std::shared_ptr<SSL_CTX>;

asio::awaitable<Attempt> attempt(Context& ctx, const Target& t, const HeaderList& headers, const SslCtx& tls,
                                 const DialSettings& settings) {
  auto ex = co_await asio::this_coro::executor;
  auto o = std::make_shared<Opening>(ex);
  OpeningScope scope(ctx, o);
  auto canceled = [&] { return ctx.ended(); };

  // Two levels: an empty result is a failed lookup, while a result holding an empty optional means
  // a direct connection.
  auto proxy = proxyFromEnvironment(t.host);
  if (!proxy) co_return failed(proxy.error().message);

  // TCP: to the proxy or to the gateway, within the connect limit (which
  // also covers the proxy's CONNECT exchange).
  std::string dialHost = *proxy ? (*proxy)->host : t.host;
  std::uint16_t dialPort = *proxy ? (*proxy)->port : t.port;
  o->armGuard(settings.connectTimeout);
  auto [rec, endpoints] = co_await o->resolver.async_resolve(dialHost, std::to_string(dialPort), kTuple);
  if (canceled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
  if (o->guardFired) co_return failed("connecting to the gateway timed out", ErrorKind::timeout);
  if (rec) co_return failed("resolving " + dialHost + " failed: " + rec.message());
  // Stands if the resolver returns no endpoints, so that an empty list isn't taken for a
  // connection.
  error_code cec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    // async_connect reopens a closed socket. Without this check, an abort would fail one endpoint
    // and the loop would carry on with the next.
    if (o->aborted) break;
    error_code ignored;
    // Each endpoint starts with a fresh socket, as the next address may be of another family, such
    // as IPv4 after IPv6.
    o->socket.close(ignored);
    std::tie(cec) = co_await o->socket.async_connect(entry.endpoint(), kTuple);
    if (!cec) break;
  }
  if (canceled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
  if (o->guardFired) co_return failed("connecting to the gateway timed out", ErrorKind::timeout);
  if (cec) co_return failed("connecting to " + dialHost + " failed: " + cec.message());
  {
    error_code ignored;
    // Sends small writes without delay. This is only tuning, so a failure is ignored.
    o->socket.set_option(tcp::no_delay(true), ignored);
  }

  if (*proxy) {
    // CONNECT takes host and port even when the port is the default, so this is built from the
    // target and not from hostHeader, which may lack the port.
    const std::string authority = joinHostPort(t.host, t.port);
    http::request<http::empty_body> req(http::verb::connect, authority, 11);
    req.set(http::field::host, authority);
    req.set(http::field::user_agent, kUserAgent);
    if (!(*proxy)->authorization.empty()) {
      req.set(http::field::proxy_authorization, (*proxy)->authorization);
    }
    auto [wec, wn] = co_await http::async_write(o->socket, req, kTuple);
    (void)wn;
    if (wec) {
      if (canceled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
      co_return failed("writing the CONNECT request failed: " + wec.message());
    }
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> p;
    p.header_limit(16384);
    p.skip(true);  // a 2xx answer to CONNECT has no body
    auto [pec, pn] = co_await http::async_read_header(o->socket, buf, p, kTuple);
    (void)pn;
    if (canceled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
    if (o->guardFired) co_return failed("connecting through the proxy timed out", ErrorKind::timeout);
    if (pec) co_return failed("the proxy's answer could not be read: " + pec.message());
    unsigned status = p.get().result_int();
    if (status < 200 || status > 299) {
      co_return failed("the proxy refused the tunnel with status " + std::to_string(status));
    }
    // The gateway speaks only after our TLS hello: anything more is not
    // from a well-behaved proxy.
    if (buf.size() > 0) co_return failed("the proxy sent unexpected bytes after its answer");
  }

  if (tls) {
    // TLS on the socket, the certificate checked against the gateway's name
    // or address.
    SSL* h = SSL_new(tls.get());
    if (!h) co_return failed("the TLS session could not be created");
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    // Certificates list addresses and names as separate kinds of entry, so each needs its own
    // check. SNI is set for names only, as it doesn't allow literal addresses.
    int ok = t.hostIsIp ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
    if (ok == 1 && !t.hostIsIp) ok = static_cast<int>(SSL_set_tlsext_host_name(h, t.host.c_str()));
    // From here on the socket belongs to the channel, and an abort reaches it through sock(). The
    // guard armed below replaces the connect guard.
    o->channel = std::make_unique<Channel>(std::move(o->socket), h);
    if (ok != 1) co_return failed("setting the verified gateway name failed");
    o->armGuard(settings.tlsTimeout);
    auto shook = co_await o->channel->handshake();
    if (canceled()) co_return failed("the dial was cancelled", ErrorKind::canceled);
    if (o->guardFired) co_return failed("the TLS handshake with the gateway timed out", ErrorKind::timeout);
    if (!shook) co_return failed("the TLS handshake with the gateway failed: " + shook.error().message);
    o->disarmGuard();
  } else {
    // The fuzz build's plain dial: the upgrade right on the TCP connection.
    o->channel = std::make_unique<Channel>(std::move(o->socket), nullptr);
  }

  Attempt a = co_await upgrade(ctx, *o, t, headers, settings);
  // Moving the channel out is what keeps the connection open when the scope ends. After a redirect
  // it stays in o and is closed, and the next hop connects anew.
  if (!a.error && !a.location) a.channel = std::move(o->channel);
  co_return a;
}

// The dial, with TLS or (the fuzz build's way) without.
asio::awaitable<Result<std::unique_ptr<Channel>>> dialWith(Context& ctx, std::string url, HeaderList headers,
                                                           DialSettings settings, bool withTls) {
  if (ctx.ended()) co_return fail("the dial was cancelled", ErrorKind::canceled);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return fail("the gateway address is not a valid URL");
  // An owning copy, because parsed only views the url string and current is replaced at each
  // redirect.
  boost::urls::url current(*parsed);
  if (httpScheme(current.scheme()) != "https") {
    co_return fail("the gateway address must use wss or https");
  }
  const std::string originalHost = asciiLowered(current.host_address());

  // One context serves all hops. Left null without TLS, which is how attempt() recognizes the
  // plain way.
  SslCtx tls;
  if (withTls) {
    tls.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!tls) co_return fail("the TLS context could not be created");
    SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
    // With this mode a client handshake fails if the certificate doesn't verify; the expected name
    // is set per connection in attempt().
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
    const int loaded = settings.trustFile.empty()
                           ? SSL_CTX_set_default_verify_paths(tls.get())
                           : SSL_CTX_load_verify_locations(tls.get(), settings.trustFile.c_str(), nullptr);
    if (loaded != 1) co_return fail("the trust store could not be read");
  }

  // Counts redirects already followed. With maxRedirects 5 there are at most six attempts, and a
  // redirect from the sixth fails; with 0 the first redirect fails.
  for (int redirects = 0;; ++redirects) {
    auto target = targetOf(current);
    if (!target) co_return std::unexpected(target.error());
    Attempt a = co_await attempt(ctx, *target, headers, tls, settings);
    if (a.error) co_return std::unexpected(*a.error);
    if (a.channel) co_return std::move(a.channel);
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
    if (asciiLowered(next.host_address()) != originalHost) {
      co_return fail("the gateway redirected to another host");
    }
    next.set_scheme("https");
    current = std::move(next);
  }
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Channel>>> dialChannel(Context& ctx, std::string url, HeaderList headers,
                                                              DialSettings settings) {
  co_return co_await dialWith(ctx, std::move(url), std::move(headers), std::move(settings), true);
}

// Skips TLS but not the address rules: the URL must still be wss or https, and the port still
// defaults to 443.
asio::awaitable<Result<std::unique_ptr<Channel>>> dialPlainChannel(Context& ctx, std::string url, HeaderList headers,
                                                                   DialSettings settings) {
  co_return co_await dialWith(ctx, std::move(url), std::move(headers), std::move(settings), false);
}

}  // namespace quorvane::wsconn
