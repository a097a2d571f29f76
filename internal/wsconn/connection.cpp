#include "internal/wsconn/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <deque>
#include <optional>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>

#include "internal/wsconn/frame_decoder.hpp"
#include "internal/wsconn/frame_encoder.hpp"

namespace quorvane::wsconn {

using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// One recv takes up to this much; TLS records are sealed this large.
constexpr std::size_t kRecvChunk = 262144;
constexpr std::size_t kRecordPlain = 16384;
// A buffer this large is given back once it is empty.
constexpr std::size_t kKeepCapacity = 1 << 20;

std::string sslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "the connection broke";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffer

char* Buffer::prepare(std::size_t n) {
  if (cap_ - end_ >= n) return tail();
  const std::size_t used = size();
  // Moving the unread bytes to the front is done only when at least as
  // many have been consumed before them; otherwise the buffer grows, so a
  // large queue that drains in pieces is not moved again and again.
  if (cap_ - used >= n && begin_ >= used) {
    std::memcpy(buf_.get(), data(), used);
  } else {
    std::size_t cap = std::max<std::size_t>({cap_ * 2, used + n, 4096});
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (used) std::memcpy(grown.get(), data(), used);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = used;
  return tail();
}

void Buffer::append(const void* p, std::size_t n) {
  if (n == 0) return;
  std::memcpy(prepare(n), p, n);
  end_ += n;
}

void Buffer::consume(std::size_t n) {
  begin_ += std::min(n, size());
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (cap_ > kKeepCapacity) {
      buf_.reset();
      cap_ = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// The buffer BIO, between OpenSSL and a channel's ciphertext buffers.

namespace {

struct BufferBio {
  static int write(BIO* b, const char* p, int n) {
    auto* ends = static_cast<BioEnds*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ends->out->append(p, static_cast<std::size_t>(n));
    return n;
  }
  static int read(BIO* b, char* p, int n) {
    auto* ends = static_cast<BioEnds*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const std::size_t have = ends->in->size();
    if (have == 0) {
      if (*ends->ended) return 0;
      BIO_set_retry_read(b);
      return -1;
    }
    const std::size_t take = std::min(have, static_cast<std::size_t>(n));
    std::memcpy(p, ends->in->data(), take);
    ends->in->consume(take);
    return static_cast<int>(take);
  }
  static long ctrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
  }
  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "buffers");
      BIO_meth_set_write(bm, write);
      BIO_meth_set_read(bm, read);
      BIO_meth_set_ctrl(bm, ctrl);
      BIO_meth_set_create(bm, create);
      return bm;
    }();
    return m;
  }
};

}  // namespace

BIO* newBufferBio(BioEnds* ends) {
  BIO* bio = BIO_new(BufferBio::method());
  if (bio) BIO_set_data(bio, ends);
  return bio;
}

// ---------------------------------------------------------------------------
// Channel

Channel::Channel(tcp::socket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  if (ssl_) {
    BIO* bio = newBufferBio(&bioEnds_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
  }
}

Channel::~Channel() {
  if (ssl_) SSL_free(ssl_);
}

Channel::Io Channel::recvInto(Buffer& to, std::span<char> direct, std::size_t* filled, std::size_t cap) {
  drained_ = false;
  bool got = false;
  std::size_t taken = 0;
  for (int i = 0; i < 64 && taken < cap; ++i) {
    char* at = to.prepare(kRecvChunk);
    const std::size_t room = to.room();
    ssize_t n;
    std::size_t first = 0;
    if (filled && *filled < direct.size()) {
      // The caller's memory first, the buffer only past its end.
      first = direct.size() - *filled;
      iovec iov[2] = {{direct.data() + *filled, first}, {at, room}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      n = ::recvmsg(socket_.native_handle(), &msg, 0);
    } else {
      n = ::recv(socket_.native_handle(), at, room, 0);
    }
    if (n > 0) {
      const auto got1 = std::min(static_cast<std::size_t>(n), first);
      if (got1) *filled += got1;
      to.commit(static_cast<std::size_t>(n) - got1);
      taken += static_cast<std::size_t>(n);
      got = true;
      if (static_cast<std::size_t>(n) < first + room) {
        drained_ = true;
        break;
      }
      continue;
    }
    if (n == 0) {
      peerEof_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      drained_ = true;
      break;
    }
    sysError_ = errno;
    error_ = std::strerror(errno);
    return Io::failed;
  }
  if (got) return Io::progress;
  return peerEof_ ? Io::ended : Io::idle;
}

Channel::Io Channel::receive() {
  if (failLater_) return Io::failed;
  if (!ssl_) return recvInto(in_);
  Io io = recvInto(cipherIn_);
  if (io == Io::failed) return io;
  return decrypt();
}

Channel::Io Channel::receive(std::span<char> direct, std::size_t& filled) {
  if (failLater_) return Io::failed;
  // What fits in `direct` and one chunk more: the rest waits in the kernel.
  const std::size_t cap = direct.size() - std::min(filled, direct.size()) + kRecvChunk;
  if (!ssl_) return recvInto(in_, direct, &filled, cap);
  Io io = recvInto(cipherIn_, {}, nullptr, cap);
  if (io == Io::failed) return io;
  return decrypt(direct, &filled);
}

bool Channel::holdsUnread() const {
  if (in_.size() > 0 || cipherIn_.size() > 0 || peerEof_ || failLater_) return true;
  return ssl_ && (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_));
}

asio::mutable_buffer Channel::receiveRoom() {
  Buffer& to = ssl_ ? cipherIn_ : in_;
  char* at = to.prepare(kRecvChunk);
  return {at, to.room()};
}

Channel::Io Channel::received(std::size_t n, const error_code& ec) {
  if (failLater_) return Io::failed;
  Buffer& to = ssl_ ? cipherIn_ : in_;
  if (n > 0) to.commit(n);
  if (ec == asio::error::eof) {
    peerEof_ = true;
  } else if (ec) {
    error_ = ec.message();
    return Io::failed;
  }
  if (!ssl_) return n > 0 ? Io::progress : peerEof_ ? Io::ended : Io::idle;
  return decrypt();
}

Channel::Io Channel::decrypt(std::span<char> direct, std::size_t* filled) {
  const std::size_t before = in_.size() + (filled ? *filled : 0);
  auto taken = [&] { return in_.size() + (filled ? *filled : 0); };
  ERR_clear_error();
  for (;;) {
    const bool toDirect = filled && *filled < direct.size();
    char* at = toDirect ? direct.data() + *filled : in_.prepare(kRecordPlain);
    const std::size_t room = toDirect ? direct.size() - *filled : in_.room();
    int n = SSL_read(ssl_, at, static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
    if (n > 0) {
      if (toDirect) {
        *filled += static_cast<std::size_t>(n);
      } else {
        in_.commit(static_cast<std::size_t>(n));
      }
      // With no ciphertext left on either side of the BIO another call
      // could only ask for more: skip it (a call costs about a record's
      // worth of OpenSSL's bookkeeping).
      if (cipherIn_.size() == 0 && !peerEof_ && SSL_pending(ssl_) == 0 && !SSL_has_pending(ssl_)) break;
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && peerEof_)) {
      peerEof_ = true;
      break;
    }
    error_ = "TLS: " + sslReason();
    // What was decrypted before the failure is still delivered.
    if (taken() == before) return Io::failed;
    failLater_ = true;
    break;
  }
  if (taken() > before) return Io::progress;
  if (peerEof_) return Io::ended;
  return Io::idle;
}

// Seals plaintext into records only while less than this much ciphertext
// waits for the kernel: what the kernel does not take yet stays plaintext,
// so the ciphertext queue stays small and keeps its buffer (a queue that
// grew past kKeepCapacity would be given back and grown again, copying its
// backlog at every step, for every large answer).
constexpr std::size_t kSealAhead = 262144;

Channel::Io Channel::flush() {
  for (;;) {
    if (!seal(kSealAhead)) return Io::failed;
    Buffer& src = ssl_ ? cipherOut_ : out_;
    while (src.size() > 0) {
      ssize_t n = ::send(socket_.native_handle(), src.data(), src.size(), MSG_NOSIGNAL);
      if (n > 0) {
        src.consume(static_cast<std::size_t>(n));
        sent_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::idle;
      sysError_ = n < 0 ? errno : 0;
      error_ = n == 0 ? "the connection broke" : std::strerror(errno);
      return Io::failed;
    }
    if (out_.size() == 0) return Io::progress;
  }
}

bool Channel::seal(std::size_t ahead) {
  if (!ssl_ || out_.size() == 0) return true;
  ERR_clear_error();
  // A tail shorter than a record is sealed with the records before it
  // even past `ahead`: left for later, it would leave in a send and a
  // segment of its own (after every 256 KiB frame of a large answer).
  while (out_.size() > 0 && (cipherOut_.size() < ahead || out_.size() < kRecordPlain)) {
    const int n = static_cast<int>(std::min(out_.size(), kRecordPlain));
    int w = SSL_write(ssl_, out_.data(), n);
    if (w <= 0) {
      error_ = "TLS: " + sslReason();
      return false;
    }
    out_.consume(static_cast<std::size_t>(w));
  }
  return true;
}

void Channel::shutdownSend() {
  if (!socket_.is_open() || sendShut_) return;
  sendShut_ = true;
  if (ssl_ && SSL_is_init_finished(ssl_)) {
    // Our close_notify goes with whatever is still unsent, if the kernel
    // takes it now; the gateway's is never awaited.
    (void)seal(std::numeric_limits<std::size_t>::max());
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    if (cipherOut_.size() > 0) {
      (void)::send(socket_.native_handle(), cipherOut_.data(), cipherOut_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      cipherOut_.clear();
    }
  }
  ::shutdown(socket_.native_handle(), SHUT_WR);
}

void Channel::close() {
  if (!socket_.is_open()) return;
  shutdownSend();
  error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<Result<void>> Channel::sendAll() {
  for (;;) {
    Io io = flush();
    if (io == Io::progress) co_return Result<void>{};
    if (io == Io::failed) co_return fail(error_);
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
    if (ec) co_return fail(ec.message());
  }
}

asio::awaitable<Result<void>> Channel::receiveMore() {
  for (;;) {
    Io io = receive();
    if (io == Io::progress) co_return Result<void>{};
    if (io == Io::failed) co_return fail(error_);
    if (io == Io::ended) co_return fail("the gateway ended the connection", ErrorKind::endOfData);
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return fail(ec.message());
  }
}

Channel::Io Channel::handshakeStep() {
  if (!ssl_) return Io::progress;
  for (;;) {
    // What the handshake produced (a hello, a finished message, an alert)
    // goes out before anything else.
    Io sent = flush();
    if (sent == Io::failed) return sent;
    if (sent == Io::idle) return Io::idle;
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      if (cipherOut_.size() == 0) return Io::progress;
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ) {
      long verify = SSL_get_verify_result(ssl_);
      error_ = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : sslReason();
      // The alert goes out if the kernel takes it now.
      if (cipherOut_.size() > 0) {
        (void)::send(socket_.native_handle(), cipherOut_.data(), cipherOut_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        cipherOut_.clear();
      }
      return Io::failed;
    }
    if (cipherOut_.size() > 0) continue;
    if (peerEof_) {
      error_ = "the peer ended the connection";
      return Io::failed;
    }
    Io io = recvInto(cipherIn_);
    if (io == Io::failed || io == Io::idle) return io;
  }
}

asio::awaitable<Result<void>> Channel::handshake() {
  for (;;) {
    Io io = handshakeStep();
    if (io == Io::progress) co_return Result<void>{};
    if (io == Io::failed) co_return fail(error_);
    auto [ec] = co_await socket_.async_wait(unsent() > 0 ? tcp::socket::wait_write : tcp::socket::wait_read, kTuple);
    if (ec) co_return fail(ec.message());
  }
}

// ---------------------------------------------------------------------------
// The WebSocket connection.

namespace {

// Writes wait while more than this is unsent.
constexpr std::size_t kHighWater = 256 * 1024;
// The read loop pauses while this much payload waits for the reader.
constexpr std::size_t kInboxHigh = 1 << 20;

using Waiter = std::optional<asio::any_completion_handler<void()>>;

asio::awaitable<void> park(Waiter& w) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&w](auto handler) { w.emplace(std::move(handler)); }, asio::use_awaitable);
}

void wake(Waiter& w, const asio::any_io_executor& ex) {
  if (!w) return;
  auto h = std::move(*w);
  w.reset();
  asio::post(ex, std::move(h));
}

struct State : std::enable_shared_from_this<State> {
  State(std::unique_ptr<Channel> c, const DialSettings& st)
      : ex(c->socket().get_executor()),
        ch(std::move(c)),
        settings(st),
        readTimer(ex),
        writeTimer(ex),
        closeTimer(ex) {
    decoder.setReadLimit(kReadLimit);
  }

  asio::any_io_executor ex;
  std::unique_ptr<Channel> ch;
  DialSettings settings;

  // Decoding, until the gateway's close frame or the end of TCP.
  FrameDecoder decoder;
  bool decoding = true;
  Buffer inbox;  // payload for the reader
  // Reads stop at message ends: positions (counted over all payload ever
  // queued) where a message ends, and the counts queued and taken.
  std::deque<std::uint64_t> messageEnds;
  std::uint64_t inboxIn = 0, inboxOut = 0;
  bool loopStarted = false;

  // Outcome.
  bool endOfData = false;
  std::optional<Error> readFailure;
  std::optional<Error> writeFailure;
  bool aborted = false;
  bool ctxEnded = false;
  bool userClosed = false;
  bool closeFrameSent = false;
  bool peerCloseSeen = false;
  bool closeWhenSent = false;  // end TCP once everything queued is out
  bool lingering = false;      // our side has ended; draining the gateway's
  enum class Closing { none, writing, waiting } closing = Closing::none;

  // Scheduling.
  bool flushPosted = false;
  bool waitingWritable = false;
  bool writing = false;
  bool writeTimedOut = false;
  Waiter reader, writer, loop;
  asio::steady_timer readTimer, writeTimer, closeTimer;
  Clock::time_point readDeadline = kNoDeadline, writeDeadline = kNoDeadline;
  Clock::time_point readTimerAt = kNoDeadline, writeTimerAt = kNoDeadline;

  FrameEncoder encoder;

  // One masked frame (FIN set) appended to the outgoing plaintext.
  void encode(unsigned op, const char* p, std::size_t n) { encoder.append(ch->out(), op, {p, n}); }

  // The read loop starts with the first read (or our close frame), so that
  // settings made right after the dial apply to every message.
  void startLoop() {
    if (loopStarted || (aborted && !lingering)) return;
    loopStarted = true;
    asio::co_spawn(ex, readLoop(shared_from_this()), asio::detached);
  }

  void scheduleFlush() {
    if (flushPosted || aborted) return;
    flushPosted = true;
    asio::post(ex, [self = shared_from_this()] {
      self->flushPosted = false;
      self->flushNow();
    });
  }

  void flushNow() {
    if (aborted) return;
    switch (ch->flush()) {
      case Channel::Io::failed:
        if (!writeFailure) writeFailure = Error{"writing to the gateway failed: " + ch->error()};
        if (!endOfData && !readFailure) readFailure = writeFailure;
        closeTcp();
        return;
      case Channel::Io::idle:
        waitWritable();
        break;
      default:
        if (closing == Closing::writing) {
          if (closeWhenSent) {
            closeTcp();
            return;
          }
          if (peerCloseSeen) {
            finishTcp();
            return;
          }
          closing = Closing::waiting;
          armClose(settings.closeWaitTimeout);
        } else if (closeWhenSent) {
          closeTcp();
          return;
        }
        break;
    }
    if (writer && ch->unsent() <= kHighWater) wake(writer, ex);
  }

  void waitWritable() {
    if (waitingWritable) return;
    waitingWritable = true;
    ch->socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
      self->waitingWritable = false;
      if (ec) return;  // closed
      self->flushNow();
    });
  }

  void armClose(std::chrono::milliseconds d) {
    closeTimer.expires_after(d);
    closeTimer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->closeTcp();
    });
  }

  // The closing handshake is complete: the connection ends for its users at
  // once, and our side of TCP too (close_notify, then FIN). Whatever the
  // gateway still sends is read and dropped until it ends its side, so that
  // its own teardown meets no reset; closeWaitTimeout bounds that.
  void finishTcp() {
    if (aborted) return;
    ch->shutdownSend();
    lingering = true;
    armClose(settings.closeWaitTimeout);
    endForUsers();
    startLoop();
  }

  void endForUsers() {
    aborted = true;
    wake(reader, ex);
    wake(writer, ex);
  }

  // Ends the TCP connection at once and wakes everyone.
  void closeTcp() {
    if (aborted && !lingering) return;
    lingering = false;
    aborted = true;
    ch->close();
    closeTimer.cancel();
    if (readTimerAt != kNoDeadline) readTimer.cancel();
    if (writeTimerAt != kNoDeadline) writeTimer.cancel();
    wake(reader, ex);
    wake(writer, ex);
    wake(loop, ex);
  }

  void endRead(Error e) {
    if (!endOfData && !readFailure) readFailure = std::move(e);
  }

  // Our closing handshake: the frame goes out within closeWriteTimeout,
  // then the gateway's close frame is awaited for closeWaitTimeout.
  void sendClose(unsigned code, std::string_view reason) {
    if (closeFrameSent || aborted) return;
    closeFrameSent = true;
    // From now on only the gateway's close frame matters: every other
    // frame (and the rest of a message under way) is skipped.
    decoder.closing();
    char payload[125];
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code);
    const std::size_t n = std::min<std::size_t>(reason.size(), sizeof payload - 2);
    if (n > 0) std::memcpy(payload + 2, reason.data(), n);
    encode(0x8, payload, 2 + n);
    closing = Closing::writing;
    armClose(settings.closeWriteTimeout);
    scheduleFlush();
    startLoop();
  }

  // Fails the connection with `code`; decoding goes on only to find the
  // gateway's close frame (the decoder skips the offending frame by its
  // length, or takes it as that close frame).
  void violation(unsigned code, std::string message, std::string_view reason) {
    endRead(Error{std::move(message)});
    sendClose(code, reason);
    if (aborted) decoding = false;
  }

  // The gateway's close frame, valid, before ours: answered with an echo
  // of its code (or none).
  void peerClose(std::optional<unsigned> code) {
    decoding = false;
    peerCloseSeen = true;
    if (code == 1000u || code == 1001u) {
      if (!readFailure) endOfData = true;
    } else {
      endRead(Error{code ? "the gateway closed the connection with code " + std::to_string(*code)
                         : "the gateway closed the connection without a status code"});
    }
    if (closeFrameSent) {
      // Ours is out (or goes out first): the handshake is complete.
      if (closing != Closing::writing) finishTcp();
      return;
    }
    // The echo; once written, TCP ends.
    closeFrameSent = true;
    char echo[2];
    if (code) {
      echo[0] = static_cast<char>(*code >> 8);
      echo[1] = static_cast<char>(*code);
    }
    encode(0x8, echo, code ? 2 : 0);
    closing = Closing::writing;
    armClose(settings.closeWriteTimeout);
    scheduleFlush();
  }

  // Decodes every complete frame head and all payload in ch->in().
  void decode() {
    using Kind = FrameDecoder::Item::Kind;
    Buffer& in = ch->in();
    bool news = false;
    // No item comes from no bytes: the call that would say so is skipped.
    while (decoding && in.size() > 0) {
      std::size_t used = 0;
      const FrameDecoder::Item item = decoder.next(in.data(), in.size(), used);
      switch (item.kind) {
        case Kind::needMore:
          break;
        case Kind::data:
          if (!item.bytes.empty()) {
            inbox.append(item.bytes.data(), item.bytes.size());
            inboxIn += item.bytes.size();
            news = true;
          }
          if (item.messageEnd) messageEnds.push_back(inboxIn);
          break;
        case Kind::ping:
          encode(0xA, item.bytes.data(), item.bytes.size());
          scheduleFlush();
          break;
        case Kind::close:
          news = true;
          if (closeFrameSent) {
            // Ours is queued or out: the gateway's close frame, whatever
            // it says, completes the handshake.
            peerCloseSeen = true;
            decoding = false;
            if (closing == Closing::waiting) finishTcp();
          } else {
            peerClose(item.code);
          }
          break;
        case Kind::violation:
          violation(*item.code, item.message, item.reason);
          break;
      }
      in.consume(used);
      if (item.kind == Kind::needMore) break;
    }
    if (!decoding) {
      in.clear();
      news = true;
    }
    if (news) wake(reader, ex);
  }

  // The gateway ended TCP (or TLS): what is queued (pongs, a close frame)
  // still goes out, then the connection ends.
  void tcpEnded(Error why) {
    endRead(std::move(why));
    decoding = false;
    if (ch->unsent() == 0) return closeTcp();
    closeWhenSent = true;
    if (closing == Closing::none) armClose(settings.closeWriteTimeout);
    flushNow();
    wake(reader, ex);
  }

  // After our side has ended: read and drop until the gateway ends its side.
  static asio::awaitable<void> drain(std::shared_ptr<State> s) {
    while (s->lingering) {
      const Channel::Io io = s->ch->receive();
      s->ch->in().clear();
      if (io == Channel::Io::ended || io == Channel::Io::failed) break;
      if (io == Channel::Io::progress && !s->ch->drained()) continue;
      auto [ec] = co_await s->ch->socket().async_wait(tcp::socket::wait_read, kTuple);
      if (ec) break;
    }
    s->closeTcp();
  }

  // Reads through Asio's receive rather than a readiness wait and a recv of
  // our own: Asio queues a receive after a read that emptied the socket
  // without a system call, where every readiness wait re-arms the
  // descriptor with epoll_ctl.
  static asio::awaitable<void> readLoop(std::shared_ptr<State> s) {
    // Bytes that came with the upgrade answer.
    if (s->ch->in().size() > 0) s->decode();
    for (;;) {
      if (s->lingering) {
        co_await drain(s);
        break;
      }
      if (s->aborted) break;
      if (s->inbox.size() >= kInboxHigh) {
        co_await park(s->loop);
        continue;
      }
      auto [ec, n] = co_await s->ch->socket().async_receive(s->ch->receiveRoom(), kTuple);
      const Channel::Io io = s->ch->received(n, ec);
      if (s->lingering) continue;
      if (s->aborted) break;
      if (io == Channel::Io::failed) {
        s->tcpEnded(Error{"reading from the gateway failed: " + s->ch->error()});
        break;
      }
      // TLS may answer something (a key update) while reading.
      if (s->ch->unsent() > 0 && !s->waitingWritable) s->scheduleFlush();
      if (io == Channel::Io::progress) {
        if (s->decoding) {
          s->decode();
        } else {
          s->ch->in().clear();
        }
      }
      if (io == Channel::Io::ended) {
        s->tcpEnded(Error{"the gateway ended the connection without a close frame"});
        break;
      }
    }
  }

  void armReadTimer() {
    if (readTimerAt == readDeadline) return;
    readTimerAt = readDeadline;
    readTimer.expires_at(readDeadline);
    readTimer.async_wait([w = weak_from_this(), at = readDeadline](error_code ec) {
      auto s = w.lock();
      if (ec || !s || s->readTimerAt != at) return;
      s->readTimerAt = kNoDeadline;
      wake(s->reader, s->ex);
    });
  }

  void armWriteTimer() {
    if (writeTimerAt == writeDeadline) return;
    writeTimerAt = writeDeadline;
    writeTimer.expires_at(writeDeadline);
    writeTimer.async_wait([w = weak_from_this(), at = writeDeadline](error_code ec) {
      auto s = w.lock();
      if (ec || !s || s->writeTimerAt != at) return;
      s->writeTimerAt = kNoDeadline;
      if (s->writing && Clock::now() >= s->writeDeadline) {
        // Half a message cannot be taken back: the connection ends.
        s->writeTimedOut = true;
        s->closeTcp();
      }
      wake(s->writer, s->ex);
    });
  }
};

class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(std::shared_ptr<State> s, Context& ctx) : s_(std::move(s)) {
    State* raw = s_.get();
    sub_ = ctx.onEnd([raw] {
      raw->ctxEnded = true;
      raw->closeTcp();
    });
  }

  ~ConnectionImpl() override {
    sub_.reset();
    s_->userClosed = true;
    // A closing handshake in progress finishes on its own (bounded by its
    // timers); otherwise nothing may keep the socket open.
    if (!s_->closeFrameSent) s_->closeTcp();
  }

  void setReadLimit(std::size_t bytes) override { s_->decoder.setReadLimit(bytes); }

  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) override {
    auto s = s_;  // `this` may be gone when the wait ends
    for (;;) {
      if (s->ctxEnded) co_return fail("the connection's context ended", ErrorKind::canceled);
      if (s->userClosed) co_return fail("the WebSocket connection is closed");
      if (s->inbox.size() > 0) {
        if (buf.empty()) co_return std::size_t{0};
        while (!s->messageEnds.empty() && s->messageEnds.front() <= s->inboxOut) s->messageEnds.pop_front();
        std::size_t n = std::min(buf.size(), s->inbox.size());
        if (!s->messageEnds.empty()) {
          n = static_cast<std::size_t>(std::min<std::uint64_t>(n, s->messageEnds.front() - s->inboxOut));
        }
        std::memcpy(buf.data(), s->inbox.data(), n);
        s->inbox.consume(n);
        s->inboxOut += n;
        if (s->loop && s->inbox.size() < kInboxHigh / 2) wake(s->loop, s->ex);
        co_return n;
      }
      if (s->endOfData) co_return std::size_t{0};
      if (s->readFailure) co_return std::unexpected(*s->readFailure);
      if (s->aborted) co_return fail("the WebSocket connection is closed");
      if (buf.empty()) co_return std::size_t{0};
      if (s->readDeadline != kNoDeadline) {
        if (Clock::now() >= s->readDeadline) co_return fail("i/o deadline reached", ErrorKind::timeout);
        s->armReadTimer();
      }
      if (!s->loopStarted) {
        // The loop may run at once and find data: look again first.
        s->startLoop();
        continue;
      }
      co_await park(s->reader);
    }
  }

  asio::awaitable<Result<void>> write(std::span<const std::byte> data) override {
    std::span<const std::byte> one[] = {data};
    co_return co_await writev(one);
  }

  // One binary message per non-empty piece, queued at once; the flush at
  // the end of this loop turn sends them with whatever else was queued.
  // A piece that would find more than kHighWater bytes unsent waits for
  // room first, so the plaintext queue holds at most kHighWater bytes and
  // one message however many pieces come at once.
  asio::awaitable<Result<void>> writev(std::span<const std::span<const std::byte>> pieces) override {
    auto s = s_;
    if (auto r = writable(*s); !r) co_return r;
    if (s->writing) co_return fail("another write is in progress");
    std::size_t total = 0;
    for (auto piece : pieces) total += piece.size();
    if (total == 0) co_return Result<void>{};
    if (s->writeDeadline != kNoDeadline && Clock::now() >= s->writeDeadline) {
      co_return fail("i/o deadline reached", ErrorKind::timeout);
    }
    s->ch->out().prepare(std::min(total, kHighWater) + 14 * pieces.size());
    for (auto piece : pieces) {
      if (piece.empty()) continue;
      if (s->ch->unsent() > kHighWater) {
        // Our close frame may have gone out while this write waited: no
        // message may follow it.
        if (auto r = co_await waitForRoom(s); !r) co_return r;
        if (auto r = writable(*s); !r) co_return r;
      }
      s->encode(0x2, reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    if (s->ch->unsent() > kHighWater) co_return co_await waitForRoom(s);
    s->scheduleFlush();
    co_return Result<void>{};
  }

  void close() override {
    State& s = *s_;
    if (s.userClosed) return;
    s.userClosed = true;
    wake(s.reader, s.ex);
    wake(s.writer, s.ex);
    if (s.aborted || s.closeFrameSent || s.endOfData || s.readFailure) {
      if (!s.closeFrameSent) s.closeTcp();
      return;
    }
    s.inbox.clear();
    s.messageEnds.clear();
    s.inboxOut = s.inboxIn;
    wake(s.loop, s.ex);
    s.sendClose(1000, {});
  }

  // A closing handshake of ours already under way (close(), or the answer
  // to a text message) runs to its end within its limits, so that its
  // close frame is not lost; otherwise the TCP connection closes at once.
  void abort() override {
    State& s = *s_;
    s.userClosed = true;
    wake(s.reader, s.ex);
    wake(s.writer, s.ex);
    if (s.closeFrameSent) return;
    s.closeTcp();
  }

  void setReadDeadline(Clock::time_point t) override {
    s_->readDeadline = t;
    wake(s_->reader, s_->ex);
  }

  void setWriteDeadline(Clock::time_point t) override {
    s_->writeDeadline = t;
    wake(s_->writer, s_->ex);
  }

  asio::any_io_executor executor() override { return s_->ex; }

 private:
  // Whether a message may be queued now.
  static Result<void> writable(const State& s) {
    if (s.ctxEnded) return fail("the connection's context ended", ErrorKind::canceled);
    if (s.writeFailure) return std::unexpected(*s.writeFailure);
    if (s.userClosed || s.aborted || s.closeFrameSent) return fail("the WebSocket connection is closed");
    return {};
  }

  // Schedules the flush of what was queued, then waits until at most
  // kHighWater bytes are unsent, within the write deadline. Called only
  // with more than that unsent, so that a write with room left costs no
  // coroutine of its own.
  static asio::awaitable<Result<void>> waitForRoom(std::shared_ptr<State> s) {
    s->scheduleFlush();
    s->writing = true;
    s->writeTimedOut = false;
    for (;;) {
      if (s->writeDeadline != kNoDeadline) s->armWriteTimer();
      co_await park(s->writer);
      if (s->writeTimedOut) break;
      if (s->writeFailure || s->aborted || s->ctxEnded) break;
      if (s->ch->unsent() <= kHighWater) break;
      if (s->writeDeadline != kNoDeadline && Clock::now() >= s->writeDeadline) {
        s->writeTimedOut = true;
        s->closeTcp();
        break;
      }
    }
    s->writing = false;
    if (s->writeTimedOut) co_return fail("i/o deadline reached", ErrorKind::timeout);
    if (s->ctxEnded) co_return fail("the connection's context ended", ErrorKind::canceled);
    if (s->writeFailure) co_return std::unexpected(*s->writeFailure);
    if (s->aborted) co_return fail("the WebSocket connection is closed");
    co_return Result<void>{};
  }

  std::shared_ptr<State> s_;
  Context::Subscription sub_;
};

}  // namespace

std::unique_ptr<Connection> makeConnection(std::unique_ptr<Channel> channel, Context& ctx,
                                           const DialSettings& settings) {
  auto s = std::make_shared<State>(std::move(channel), settings);
  return std::make_unique<ConnectionImpl>(std::move(s), ctx);
}

}  // namespace quorvane::wsconn
