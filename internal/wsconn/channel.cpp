// The live gateway connection: buffers, the buffer BIO, and TLS on the
// non-blocking socket (channel.hpp has the contract).
#include "internal/wsconn/channel.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>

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

}  // namespace quorvane::wsconn
