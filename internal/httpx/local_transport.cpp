#include "internal/httpx/local_transport.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/host_port.hpp"
#include "internal/httpx/message_writer.hpp"

namespace quorvane::httpx {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// One connection to the application: plain or TLS, plus the bytes read
// past the end of the last answer (none when it is pooled).
struct Conn {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  // True when the last read from the socket returned less than it had room
  // for, so the socket held nothing more at that moment: whatever comes
  // later wakes the pooled connection's receive. Only our own reads can tell (a read of
  // Beast's clears it), and it is consulted for plain connections only: the
  // TLS engine reads the socket in record-sized pieces of its own.
  bool drained = false;
  // Tells this connection's pending receive apart from any other while it
  // is pooled; 0 when it is not.
  std::uint64_t watch = 0;
  // Where the pooled connection's watch puts a byte that arrives: any
  // byte, like a close, ends the connection's use.
  char probe = 0;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

Clock::time_point earlier(Clock::time_point a, Clock::time_point b) { return std::min(a, b); }

// True when a connection can go back to the pool: the application has sent
// nothing past the end of its answer. Bytes past that end (a body after a
// HEAD, 204 or 304 answer, a second answer) would be read as the next
// request's answer, so any such byte rules the connection out, wherever it
// waits: in our read buffer or in the TLS layer (decrypted but unread, or
// received and not yet decrypted; a close alert included). Costs no system
// call; the socket itself is judged by Conn::drained or socketQuiet.
bool nothingUnread(Conn& c) {
  if (c.buffer.size() != 0) return false;
  if (!c.lowest().socket().is_open()) return false;
  if (c.tls) {
    SSL* h = c.tls->native_handle();
    // Asio's TLS engine feeds what it read from the socket into the
    // session's read BIO; records there are not yet decrypted.
    if (SSL_has_pending(h) || SSL_pending(h) > 0 || BIO_ctrl_pending(SSL_get_rbio(h)) > 0) return false;
  }
  return true;
}

// True when the socket holds nothing unread: one non-blocking peek. Needed
// before pooling only when the last read may have left bytes behind (Conn::
// drained), since the pooled connection's receive may be queued without
// a first try and then sees only data that arrives after it.
bool socketQuiet(Conn& c) {
  char probe;
  ssize_t n = ::recv(c.lowest().socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The reason text exactly as it followed the code on the status line ("" when
// there was none); Beast's own accessor substitutes a stock text, and
// "<unknown-status>" for codes it does not know.
struct RawReason : http::fields {
  using http::fields::get_reason_impl;
};

std::string rawReason(const http::fields& f) {
  auto s = (f.*(&RawReason::get_reason_impl))();
  return std::string(s.data(), s.size());
}

// Methods that ask for nothing but an answer, so sending one a second time
// changes nothing at the application.
bool safeToRepeat(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool informational(unsigned status) { return status >= 100 && status < 200 && status != 101; }

Error transportError(const boost::system::error_code& ec, std::string_view what) {
  ErrorKind kind = ErrorKind::other;
  if (ec == beast::error::timeout) kind = ErrorKind::timeout;
  else if (ec == asio::error::operation_aborted) kind = ErrorKind::canceled;
  else if (ec == http::error::end_of_stream || ec == asio::error::eof) kind = ErrorKind::endOfData;
  return Error{std::string(what) + ": " + ec.message(), kind};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The room of each read from the application, and the room kept past a
// body's end: a read that returns less than this has taken all the socket
// held at that moment.
constexpr std::size_t kReadRoom = 65536;

// One read from the connection into c.buffer. Records whether it took all
// that the socket held (see Conn::drained).
template <class Stream>
asio::awaitable<boost::system::error_code> readMore(Stream& s, Conn& c) {
  auto [ec, n] = co_await s.async_read_some(c.buffer.prepare(kReadRoom), kUseTuple);
  c.buffer.commit(n);
  c.drained = !ec && n < kReadRoom;
  co_return ec;
}

// Some applications end the status line right after the code ("HTTP/1.1
// 200"), leaving out the space before the empty reason that the parser
// insists on. Reads until the buffer holds the first line (or `limit` bytes;
// a longer line is left for the parser to refuse) and adds that space.
// On success returns no error; on failure the read error.
template <class Stream>
asio::awaitable<boost::system::error_code> completeStatusLine(Stream& s, Conn& c, std::size_t limit) {
  beast::flat_buffer& b = c.buffer;
  for (;;) {
    std::string_view have(static_cast<const char*>(b.data().data()), b.size());
    auto eol = have.find("\r\n");
    if (eol != std::string_view::npos) {
      constexpr std::size_t kBare = 12;  // "HTTP/1.1 200"
      if (eol == kBare && have.starts_with("HTTP/") && isDigit(have[5]) && have[6] == '.' &&
          isDigit(have[7]) && have[8] == ' ' && isDigit(have[9]) && isDigit(have[10]) &&
          isDigit(have[11])) {
        std::string fixed;
        fixed.reserve(have.size() + 1);
        fixed.append(have.substr(0, kBare)).append(" ").append(have.substr(kBare));
        b.consume(b.size());
        b.commit(asio::buffer_copy(b.prepare(fixed.size()), asio::buffer(fixed)));
      }
      co_return boost::system::error_code{};
    }
    if (have.size() >= limit) co_return boost::system::error_code{};
    if (auto ec = co_await readMore(s, c)) co_return ec;
  }
}

// Feeds the parser from c.buffer, reading more as needed, until the head is
// complete. On success returns no error; on failure the parse or read error
// (the parser's header limit included).
template <class Stream, class Parser>
asio::awaitable<boost::system::error_code> readHead(Stream& s, Conn& c, Parser& p) {
  for (;;) {
    if (c.buffer.size() > 0) {
      boost::system::error_code ec;
      std::size_t used = p.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      // A head may be complete and still refused (a length over the limit).
      if (ec && ec != http::error::need_more) co_return ec;
      if (p.is_header_done()) co_return boost::system::error_code{};
      if (!ec && used > 0) continue;
    }
    if (auto ec = co_await readMore(s, c)) co_return ec;
  }
}

// Reads a body of exactly `length` bytes, announced by Content-Length,
// straight into the answer's own buffer: first what followed the head in the
// read buffer, then reads from the connection into the rest, each as large
// as what has arrived. The buffer is sized once and never zero-filled. Each
// read also has kReadRoom bytes of room past the body's end, in c.buffer:
// bytes the application sent beyond its answer land there.
// On success returns no error; on failure the read error (end of data
// before `length` bytes included).
template <class Stream>
asio::awaitable<boost::system::error_code> readSizedBody(Stream& s, Conn& c, std::size_t length,
                                                         Body& body) {
  // Every byte is written below before the body is used.
  body = Body::sized(length);
  std::size_t have = std::min(length, c.buffer.size());
  asio::buffer_copy(asio::buffer(body.data(), have), c.buffer.data());
  c.buffer.consume(have);
  if (have == length) co_return boost::system::error_code{};
  const std::size_t need = length - have;
  std::array<asio::mutable_buffer, 2> into = {asio::buffer(body.data() + have, need),
                                               c.buffer.prepare(kReadRoom)};
  // Asio's stock conditions cap each read at 64 KiB; this one lets a read
  // take all that remains and stops once the body is complete.
  auto untilBody = [need](const boost::system::error_code& ec, std::size_t total) -> std::size_t {
    return ec || total >= need ? 0 : std::numeric_limits<std::size_t>::max();
  };
  auto [ec, total] = co_await asio::async_read(s, into, untilBody, kUseTuple);
  if (ec) co_return ec;
  c.buffer.commit(total - need);
  c.drained = total - need < kReadRoom;
  co_return boost::system::error_code{};
}

// What an exchange tells the caller beside its answer.
struct ExchangeState {
  // The connection may carry another request.
  bool keep = false;
  // Writing failed before any byte of the request was sent: the application
  // never saw any of it, so it may go out again on another connection.
  bool writeFailed = false;
  // The request went out whole and the connection ended before any byte of
  // an answer: what a connection the application closed while it was idle
  // does when that close had not been seen yet.
  bool closedUnanswered = false;
};

// Writes head and body, then reads the answer.
template <class Stream>
asio::awaitable<Result<Response>> exchange(Stream& s, Conn& c, const LocalTransportSettings& st,
                                           const Request& req, const std::string& head,
                                           Clock::time_point deadline, std::size_t bodyLimit,
                                           ExchangeState& state) {
  c.lowest().expires_at(deadline);
  std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(req.body)};
  auto [wec, wn] = co_await asio::async_write(s, out, kUseTuple);
  if (wec) {
    // Only a request of which not one byte went out may go out again.
    state.writeFailed = wn == 0;
    co_return std::unexpected(transportError(wec, "writing the request failed"));
  }
  Clock::time_point headBy = earlier(Clock::now() + st.headTimeout, deadline);
  for (int skipped = 0;; ++skipped) {
    http::response_parser<http::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(st.headLimit));
    p.body_limit(bodyLimit);
    if (req.method == "HEAD") p.skip(true);
    c.lowest().expires_at(headBy);
    if (auto lec = co_await completeStatusLine(s, c, st.headLimit)) {
      state.closedUnanswered = skipped == 0 && c.buffer.size() == 0 &&
                               (lec == asio::error::eof || lec == asio::error::connection_reset);
      co_return std::unexpected(transportError(lec, "reading the answer head failed"));
    }
    if (auto hec = co_await readHead(s, c, p)) {
      co_return std::unexpected(transportError(hec, "reading the answer head failed"));
    }
    if (informational(p.get().result_int())) {
      if (skipped >= 16) co_return fail("too many informational answers");
      continue;
    }
    // Header names are taken now: trailer fields the body read may add to
    // Beast's message are not part of the answer's header set.
    Response resp;
    for (const auto& f : p.get()) {
      resp.headers.add(std::string_view(f.name_string().data(), f.name_string().size()),
                       std::string(f.value()));
    }
    c.lowest().expires_at(deadline);
    auto& msg = p.get();
    if (!p.is_done() && p.content_length() && !p.chunked()) {
      // The parser has checked the length against bodyLimit already.
      if (auto bec = co_await readSizedBody(s, c, *p.content_length(), resp.body)) {
        co_return std::unexpected(transportError(bec, "reading the answer body failed"));
      }
    } else {
      if (!p.is_done()) {
        // Chunked or ended by the close: Beast's reads, whose sizes we do
        // not see.
        c.drained = false;
        auto [bec, bn] = co_await http::async_read(s, c.buffer, p, kUseTuple);
        (void)bn;
        if (bec) co_return std::unexpected(transportError(bec, "reading the answer body failed"));
      }
      resp.body = std::move(msg.body());
    }
    resp.version = msg.version();
    resp.status = msg.result_int();
    resp.reason = rawReason(msg);
    state.keep = msg.keep_alive() && !p.need_eof() && c.buffer.size() == 0;
    co_return resp;
  }
}

}  // namespace

struct LocalTransport::Impl {
  asio::any_io_executor ex;
  bool https = false;
  tcp::endpoint endpoint;
  std::string serverName;
  bool serverNameIsIp = false;
  LocalTransportSettings settings;
  std::optional<ssl::context> tlsContext;
  std::vector<std::unique_ptr<Conn>> idle;
  std::uint64_t lastWatch = 0;
  // Readiness waits hold a weak reference: one that completes after the
  // transport is gone finds it expired and touches nothing.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

  asio::awaitable<Result<std::unique_ptr<Conn>>> dial(Clock::time_point deadline) {
    auto c = std::make_unique<Conn>();
    // Beast sizes each socket read by the buffer's free capacity; without
    // room reserved it reads 512 bytes at a time.
    c->buffer.reserve(65536);
    beast::tcp_stream stream(ex);
    stream.expires_at(earlier(Clock::now() + settings.connectTimeout, deadline));
    auto [cec] = co_await stream.async_connect(endpoint, kUseTuple);
    if (cec) co_return std::unexpected(transportError(cec, "connecting to the local application failed"));
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::socket::keep_alive(true), ignored);
    stream.socket().set_option(tcp::no_delay(true), ignored);
    if (!https) {
      c->plain.emplace(std::move(stream));
      co_return c;
    }
    c->tls.emplace(std::move(stream), *tlsContext);
    SSL* h = c->tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    int ok = serverNameIsIp ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
    if (ok != 1) co_return fail("setting the verified name failed");
    if (!serverNameIsIp) SSL_set_tlsext_host_name(h, serverName.c_str());
    c->lowest().expires_at(earlier(Clock::now() + settings.handshakeTimeout, deadline));
    auto [hec] = co_await c->tls->async_handshake(ssl::stream_base::client, kUseTuple);
    if (hec) co_return std::unexpected(transportError(hec, "TLS handshake with the local application failed"));
    co_return c;
  }

  asio::awaitable<Result<Response>> attempt(Conn& c, const Request& req, const std::string& head,
                                            Clock::time_point deadline, std::size_t bodyLimit,
                                            ExchangeState& state) {
    if (c.tls) {
      co_return co_await exchange(*c.tls, c, settings, req, head, deadline, bodyLimit, state);
    }
    co_return co_await exchange(*c.plain, c, settings, req, head, deadline, bodyLimit, state);
  }

  // The most recently pooled connection, or nullptr. A connection in the
  // pool has shown no sign of data or of a close since it was put there
  // (its pending receive would have removed it), so taking one needs no
  // system call: the receive is cancelled and its handler does nothing.
  std::unique_ptr<Conn> takeIdle() {
    if (idle.empty()) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    c->watch = 0;
    boost::system::error_code ignored;
    c->lowest().socket().cancel(ignored);
    return c;
  }

  // Pools c when there is room and nothing past its last answer has come
  // in; otherwise closes it. While pooled, c has a one-byte receive pending:
  // data or the application's close both end its use, and the receive's
  // handler drops it from the pool. A receive rather than a readiness wait,
  // because Asio queues a receive after an exhausted read without a system
  // call, while every readiness wait re-arms the descriptor with
  // epoll_ctl.
  void putIdle(std::unique_ptr<Conn> c) {
    if (idle.size() >= settings.maxIdle || !nothingUnread(*c)) return;
    if ((c->tls || !c->drained) && !socketQuiet(*c)) return;
    c->lowest().expires_never();
    c->watch = ++lastWatch;
    c->lowest().socket().async_receive(
        asio::buffer(&c->probe, 1),
        [weak = std::weak_ptr<Impl*>(self), watch = c->watch](const boost::system::error_code& ec,
                                                               std::size_t) {
          if (ec == asio::error::operation_aborted) return;
          auto alive = weak.lock();
          if (!alive) return;
          (*alive)->dropIdle(watch);
        });
    idle.push_back(std::move(c));
  }

  void dropIdle(std::uint64_t watch) {
    auto it = std::ranges::find_if(idle, [&](const auto& c) { return c->watch == watch; });
    if (it != idle.end()) idle.erase(it);
  }
};

LocalTransport::LocalTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalTransport::~LocalTransport() = default;

Result<std::unique_ptr<LocalTransport>> LocalTransport::create(asio::any_io_executor ex, bool https,
                                                               const std::string& dialAddress,
                                                               const std::string& serverName,
                                                               LocalTransportSettings settings) {
  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->https = https;
  impl->settings = std::move(settings);
  auto split = splitHostPort(dialAddress);
  if (!split || split->port.empty()) return fail("the dial address needs a port");
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(split->host, ec);
  if (ec) return fail("the dial address must be a literal IP address");
  auto port = parsePort(split->port);
  if (!port) return fail("invalid local port");
  impl->endpoint = tcp::endpoint(addr, *port);
  impl->serverName = serverName;
  asio::ip::make_address(serverName, ec);
  impl->serverNameIsIp = !ec;
  if (https) {
    impl->tlsContext.emplace(ssl::context::tls_client);
    SSL_CTX* ctx = impl->tlsContext->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    impl->tlsContext->set_verify_mode(ssl::verify_peer, ec);
    if (impl->settings.trustFile.empty()) {
      impl->tlsContext->set_default_verify_paths(ec);
    } else {
      impl->tlsContext->load_verify_file(impl->settings.trustFile, ec);
    }
    if (ec) return fail("the trust store could not be read");
  }
  return std::unique_ptr<LocalTransport>(new LocalTransport(std::move(impl)));
}

asio::awaitable<Result<Response>> LocalTransport::roundTrip(const Request& req,
                                                            Clock::time_point deadline,
                                                            std::size_t bodyLimit) {
  Impl& im = *impl_;
  const std::string head = requestHead(req);
  for (int attemptNo = 0; attemptNo < 2; ++attemptNo) {
    if (Clock::now() >= deadline) co_return fail("the request deadline passed", ErrorKind::timeout);
    std::unique_ptr<Conn> c = attemptNo == 0 ? im.takeIdle() : nullptr;
    bool pooled = c != nullptr;
    if (!c) {
      auto dialed = co_await im.dial(deadline);
      if (!dialed) co_return std::unexpected(dialed.error());
      c = std::move(*dialed);
    }
    ExchangeState state;
    auto resp = co_await im.attempt(*c, req, head, deadline, bodyLimit, state);
    if (!resp) {
      // Only a pooled connection is worth one more try on a fresh one: when
      // it broke before any byte of the request went out, or when the
      // application had closed it just before it was taken (its close not
      // yet seen) and the method is one that may safely be sent twice.
      bool again = state.writeFailed || (state.closedUnanswered && safeToRepeat(req.method));
      if (pooled && again && attemptNo == 0) continue;
      co_return resp;
    }
    if (state.keep) im.putIdle(std::move(c));
    co_return resp;
  }
  co_return fail("the local application closed the connection");
}

void LocalTransport::closeIdle() { impl_->idle.clear(); }

std::size_t LocalTransport::idleCount() const { return impl_->idle.size(); }

}  // namespace quorvane::httpx
