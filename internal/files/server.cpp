#include "internal/files/server.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/base/host_port.hpp"
#include "internal/base/sys_error.hpp"

namespace quorvane::files {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kSendChunk = 1 << 20;
// Reads of an upload's body from the socket take up to this many bytes.
constexpr std::int64_t kBodyBuffer = 512 * 1024;

std::string addressText(const tcp::endpoint& ep) { return joinHostPort(ep.address().to_string(), ep.port()); }

// When the server gives up a connection while the client may still be
// sending (an answer went out before all of the request was read), it
// reads and discards what still arrives for at most this long and this
// many bytes before closing: time for the client to notice the answer and
// stop. Closing with unread bytes at once makes the kernel send a reset,
// which can destroy the answer on its way or make the client's next write
// fail before it reads the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 8 << 20;

// The answers the server itself gives before a request reaches the handler
// (431, 400, 501): the status line, a plain-text body naming the status,
// and Connection: close; the connection is closed after them.
std::string refusal(unsigned status) {
  auto reason = http::obsolete_reason(http::int_to_status(status));
  std::string body = std::to_string(status) + " " + std::string(reason.data(), reason.size());
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Decides whether the request's body length is known. Returns 0 when it is,
// otherwise the status to refuse the request with; the connection must
// then be closed, because where the request ends is unknown and its body
// bytes would otherwise be read as further requests. The parser itself has
// already refused malformed or differing Content-Length values and some
// Transfer-Encoding conflicts (400). Here, for every method:
//  - a Transfer-Encoding in an HTTP/1.0 request: faulty framing, 400;
//  - Transfer-Encoding beside Content-Length: 400;
//  - an empty coding list, or chunked twice or not last: 400;
//  - any coding but chunked (gzip, identity, ...), which this server does
//    not decode: 501;
//  - a lone chunked: a known framing, 0.
unsigned framingRefusal(const http::request_header<>& h) {
  auto [first, last] = h.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  if (h.version() < 11) return 400;
  if (h.find(http::field::content_length) != h.end()) return 400;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    // Bounded by the list's length: each round consumes one element.
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view element = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      std::size_t b = element.find_first_not_of(" \t");
      if (b == std::string_view::npos) continue;  // empty list elements are allowed and ignored
      codings.push_back(element.substr(b, element.find_last_not_of(" \t") + 1 - b));
    }
  }
  if (codings.empty()) return 400;
  bool unknown = false;
  for (std::size_t i = 0; i < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked")) {
      if (i + 1 != codings.size()) return 400;
    } else {
      unknown = true;
    }
  }
  return unknown ? 501 : 0;
}

}  // namespace

struct Server::Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::atomic<bool> idle{true};
};

namespace {

class ConnTransaction final : public Transaction {
 public:
  using Parser = http::request_parser<http::buffer_body>;

  ConnTransaction(Server::Conn& c, Parser& p, std::string remote, Clock::time_point readDeadline,
               Clock::time_point writeDeadline, bool stopping)
      : c_(c), p_(p), remote_(std::move(remote)), readDeadline_(readDeadline),
        writeDeadline_(writeDeadline), stopping_(stopping) {
    auto len = p_.content_length();
    if (p_.chunked()) {
      declared_ = -1;
    } else if (len) {
      declared_ = *len > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*len);
    }
  }

  const http::request_header<>& head() const override { return p_.get().base(); }
  const std::string& remoteAddress() const override { return remote_; }
  std::int64_t declaredLength() const override { return declared_; }

  // A peek at the socket: only an error (a reset) means the client went
  // away. Waiting bytes (a body, a pipelined request), none at all, or the
  // end of the stream mean it is still there: a client may end its sending
  // side once its request is out and still wait for the answer.
  bool clientGone() const override {
    auto& sock = c_.stream.socket();
    if (!sock.is_open()) return true;
    char probe;
    const ssize_t n = ::recv(sock.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return false;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  asio::awaitable<Result<std::size_t>> readBody(std::span<char> buf) override {
    if (bodyDone() || buf.empty()) co_return std::size_t{0};
    if (!continued_) {
      if (auto r = co_await startBody(); !r) co_return std::unexpected(r.error());
      p_.body_limit(static_cast<std::uint64_t>(kMaxTransfer));
    }
    auto& body = p_.get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    c_.stream.expires_at(readDeadline_);
    auto [ec, n] = co_await http::async_read(c_.stream, c_.buffer, p_, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      broken_ = true;
      co_return fail(ec == beast::error::timeout ? "request body timed out" : ec.message(),
                     ec == beast::error::timeout ? ErrorKind::timeout : ErrorKind::other);
    }
    co_return buf.size() - body.size;
  }

  // A body of known length goes from the connection straight into the
  // file: first the body bytes that arrived with the head, then large reads
  // from the socket, never past the body's end (what follows belongs to
  // the next request), each written to the file as it arrives.
  asio::awaitable<Result<std::int64_t>> copyBodyTo(int fd, std::int64_t limit) override {
    if (declared_ < 0 || continued_) co_return co_await Transaction::copyBodyTo(fd, limit);
    if (auto r = co_await startBody(); !r) co_return std::unexpected(r.error());
    if (declared_ > limit) {
      broken_ = true;
      co_return fail("The body is longer than allowed.");
    }
    FileSink sink(fd);
    std::int64_t left = declared_;
    if (auto head = static_cast<std::int64_t>(c_.buffer.size()); head > 0 && left > 0) {
      auto n = static_cast<std::size_t>(std::min(head, left));
      auto w = sink.write(std::span<const char>(static_cast<const char*>(c_.buffer.data().data()), n));
      if (!w) co_return std::unexpected(w.error());
      c_.buffer.consume(n);
      left -= static_cast<std::int64_t>(n);
    }
    std::unique_ptr<char[]> buf;
    if (left > 0) buf = std::make_unique_for_overwrite<char[]>(kBodyBuffer);
    // Bounded: every round stores at least one byte of a body of known
    // length, or ends with an error or the read deadline.
    while (left > 0) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, kBodyBuffer));
      c_.stream.expires_at(readDeadline_);
      auto [ec, n] = co_await c_.stream.async_read_some(asio::buffer(buf.get(), want), kTuple);
      if (ec) {
        broken_ = true;
        co_return fail(ec == beast::error::timeout ? "request body timed out" : ec.message(),
                       ec == beast::error::timeout ? ErrorKind::timeout : ErrorKind::other);
      }
      if (auto w = sink.write(std::span<const char>(buf.get(), n)); !w) co_return std::unexpected(w.error());
      left -= static_cast<std::int64_t>(n);
    }
    bodyCopied_ = true;
    co_return sink.count();
  }

  asio::awaitable<Result<void>> writeHead(http::response_header<>& h) override {
    // Unread body bytes would be taken for the next request: close instead.
    keepAlive_ = !stopping_ && !broken_ && bodyDone() && p_.get().keep_alive();
    http::response<http::empty_body> msg(std::move(h));
    msg.keep_alive(keepAlive_);
    http::response_serializer<http::empty_body> sr(msg);
    c_.stream.expires_at(writeDeadline_);
    auto [ec, n] = co_await http::async_write_header(c_.stream, sr, kTuple);
    h = std::move(msg.base());
    if (ec) co_return writeFailed(ec);
    headWritten_ = true;
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> writeBody(std::string_view data) override {
    c_.stream.expires_at(writeDeadline_);
    auto [ec, n] = co_await asio::async_write(c_.stream, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return writeFailed(ec);
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> sendFile(int fd, std::int64_t offset, std::int64_t length) override {
    auto& sock = c_.stream.socket();
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
    if (ec) co_return writeFailed(ec);
    off_t off = offset;
    std::int64_t left = length;
    // Bounded: every round either moves bytes or waits (with the write
    // deadline) for room in the socket buffer.
    while (left > 0) {
      ssize_t n = ::sendfile(sock.native_handle(), fd, &off, static_cast<std::size_t>(std::min(left, kSendChunk)));
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n == 0) co_return writeFailed(asio::error::eof);  // the file shrank
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return writeFailed(boost::system::error_code(errno, boost::system::system_category()));
      asio::steady_timer timer(sock.get_executor(), writeDeadline_);
      auto r = co_await (sock.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
      if (r.index() == 1) co_return writeFailed(beast::error::timeout);
      if (auto [wec] = std::get<0>(r); wec) co_return writeFailed(wec);
    }
    co_return Result<void>{};
  }

  bool keepAlive() const { return keepAlive_ && !broken_; }
  // True once the whole request body has been read.
  bool bodyDone() const { return bodyCopied_ || p_.is_done(); }
  // True when the answer's head and body were written without a failure.
  bool answered() const { return headWritten_ && !writeBroken_; }

 private:
  // Before the first body byte is read: answers an "Expect: 100-continue"
  // so that the client starts sending.
  asio::awaitable<Result<void>> startBody() {
    continued_ = true;
    auto expect = head()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      c_.stream.expires_at(writeDeadline_);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(c_.stream, asio::buffer(kContinue), kTuple);
      if (ec) co_return fail(ec.message());
    }
    co_return Result<void>{};
  }

  std::unexpected<Error> writeFailed(boost::system::error_code ec) {
    broken_ = true;
    writeBroken_ = true;
    return fail(ec.message());
  }

  Server::Conn& c_;
  Parser& p_;
  std::string remote_;
  Clock::time_point readDeadline_, writeDeadline_;
  bool stopping_;
  std::int64_t declared_ = 0;
  bool continued_ = false;
  bool bodyCopied_ = false;
  bool broken_ = false;
  bool writeBroken_ = false;
  bool headWritten_ = false;
  bool keepAlive_ = false;
};

}  // namespace

Server::Server(asio::any_io_executor ex, Handler& handler, ServerConfig config)
    : ex_(ex), strand_(asio::make_strand(ex)), acceptor_(strand_), handler_(handler), config_(config) {}

Server::~Server() = default;

Result<void> Server::listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  auto failed = [&] { return sysError("listen tcp", addressText(endpoint), ec); };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return failed();
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return failed();
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed();
  return {};
}

tcp::endpoint Server::localEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

asio::awaitable<Result<void>> Server::serve() {
  while (true) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(ex_), kTuple);
    if (stopping_) co_return Result<void>{};
    if (ec) {
      // Running out of descriptors is passing: pause and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        asio::steady_timer t(strand_, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      co_return sysError("accept tcp", addressText(localEndpoint()), ec);
    }
    // Answers go out as a head and a body in two writes: without this the
    // body would wait for the client's delayed acknowledgement.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(sock));
    conns_.insert(c);
    live_.fetch_add(1);
    asio::co_spawn(c->stream.get_executor(), runConnection(c), asio::detached);
  }
}

asio::awaitable<void> Server::runConnection(std::shared_ptr<Conn> c) {
  boost::system::error_code ec;
  std::string remote;
  if (auto ep = c->stream.socket().remote_endpoint(ec); !ec) remote = addressText(ep);

  // Bounded: the connection ends on any error, time-out, close request or
  // shutdown; each round serves one request.
  const auto accepted = Clock::now();
  // Set when the connection ends right after an answer went out whole: the
  // client may still be sending the request the answer refused.
  bool linger = false;
  for (bool first = true; !ec; first = false) {
    c->idle = true;
    if (stopping_) break;
    if (c->buffer.size() == 0) {
      // Waiting for the first byte of a request: an idle connection. The
      // first request's head must be complete within the head time-out of
      // the accept.
      if (first) {
        c->stream.expires_at(accepted + config_.headTimeout);
      } else {
        c->stream.expires_after(config_.idleTimeout);
      }
      auto [rec, n] = co_await c->stream.async_read_some(c->buffer.prepare(4096), kTuple);
      if (rec) break;
      c->buffer.commit(n);
    }
    c->idle = false;
    auto start = Clock::now();
    ConnTransaction::Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(config_.headLimit));
    parser.body_limit(boost::none);
    c->stream.expires_at((first ? accepted : start) + config_.headTimeout);
    auto [hec, hn] = co_await http::async_read_header(c->stream, c->buffer, parser, kTuple);
    unsigned refused = 0;
    if (hec) {
      if (hec == http::error::header_limit || hec == http::error::buffer_overflow) {
        refused = 431;
      } else if (hec != http::error::end_of_stream && hec != beast::error::timeout &&
                 hec != asio::error::eof && hec != asio::error::connection_reset &&
                 hec != asio::error::operation_aborted) {
        refused = 400;  // malformed, or the parser's own framing refusals
      }
    } else {
      refused = framingRefusal(parser.get().base());
    }
    if (hec || refused != 0) {
      if (refused != 0) {
        c->stream.expires_after(config_.headTimeout);
        std::string answer = refusal(refused);
        auto [wec, wn] = co_await asio::async_write(c->stream, asio::buffer(answer), kTuple);
        linger = !wec;
      }
      break;
    }
    auto headEnd = Clock::now();
    ConnTransaction ex(*c, parser, remote, start + config_.readTimeout, headEnd + config_.writeTimeout,
                    stopping_.load());
    co_await handler_.serveHttp(ex);
    if (!ex.keepAlive()) {
      linger = ex.answered();
      break;
    }
  }
  if (linger) {
    co_await lingeringClose(*c);
  } else {
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c->stream.close();
  }
  asio::dispatch(strand_, [this, c] {
    conns_.erase(c);
    live_.fetch_sub(1);
  });
}

asio::awaitable<void> Server::lingeringClose(Conn& c) {
  boost::system::error_code ec;
  // The answer is followed by a FIN, so the client sees its end at once.
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    c.stream.expires_after(kLingerTime);
    std::vector<char> scratch(64 * 1024);
    std::size_t drained = 0;
    // Bounded by kLingerBytes and by the stream's deadline: ends at the
    // client's close, at any error, or when either bound is reached.
    while (drained < kLingerBytes) {
      auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      drained += n;
    }
  }
  c.stream.close();
}

asio::awaitable<void> Server::shutdown() {
  stopping_ = true;
  auto sweep = [this](bool all) {
    asio::dispatch(strand_, [this, all] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (const auto& c : conns_) {
        asio::dispatch(c->stream.get_executor(), [c, all] {
          if (all || c->idle) c->stream.cancel();
          if (all) c->stream.close();
        });
      }
    });
  };
  sweep(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = Clock::now() + config_.shutdownLimit;
  // Bounded by the shutdown limit, then by a short grace for tasks that
  // were cut off to unwind.
  while (live_.load() > 0 && Clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kTuple);
    sweep(false);
  }
  if (live_.load() == 0) co_return;
  sweep(true);
  auto grace = Clock::now() + std::chrono::seconds(5);
  while (live_.load() > 0 && Clock::now() < grace) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kTuple);
  }
}

}  // namespace quorvane::files
