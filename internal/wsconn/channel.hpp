// The live gateway connection: TLS run directly on a non-blocking TCP
// socket over buffers of our own (Channel), with no WebSocket rules of its
// own. Its owner frames and decodes the messages (frame_encoder.hpp,
// frame_decoder.hpp) over in() and out() and waits on socket() for
// readiness; dial.hpp's dialChannel() hands it over upgraded.
//
// Channel: OpenSSL's SSL object reads ciphertext from and writes ciphertext
// to the channel's buffers through a BIO of ours. receive() drains what the
// kernel holds with as few recv calls as fit in a large buffer and decrypts
// every complete record; flush() seals queued plaintext into full 16 KiB
// records, up to 256 KiB ahead of what the kernel has taken, and hands the
// pending records to the kernel in as few sends as it takes. Without an SSL
// object (the local transport's plain connections, the fuzz build's plain
// dial) bytes pass through unchanged. TLS close_notify is sent when the
// kernel takes it at once and never awaited.
//
// Thread-safety: none; a channel belongs to one loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "internal/base/error.hpp"

namespace quorvane {
namespace asio = boost::asio;
}  // namespace quorvane

namespace quorvane::wsconn {

// A growable byte buffer with a read offset; never zero-filled.
class Buffer {
 public:
  char* data() { return buf_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  // Room for at least n more bytes at tail(); commit() what was written.
  char* prepare(std::size_t n);
  char* tail() { return buf_.get() + end_; }
  std::size_t room() const { return cap_ - end_; }
  void commit(std::size_t n) { end_ += n; }
  void append(const void* p, std::size_t n);
  void consume(std::size_t n);
  void clear() { consume(size()); }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0, end_ = 0, cap_ = 0;
};

// What a buffer BIO reads from and writes to: OpenSSL reads ciphertext
// from `in` and writes it to `out`. A read that finds `in` empty asks to be
// retried, or reports the end of data once *ended holds.
struct BioEnds {
  Buffer* in;
  Buffer* out;
  const bool* ended;
};

// A BIO over `ends`, which must outlive it; for SSL_set_bio.
BIO* newBufferBio(BioEnds* ends);

class Channel {
 public:
  // Takes ownership of ssl (null: no TLS). The socket is made non-blocking.
  Channel(asio::ip::tcp::socket socket, SSL* ssl);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  // Plaintext received and not yet taken; plaintext queued for sending.
  Buffer& in() { return in_; }
  Buffer& out() { return out_; }
  // Bytes queued and not yet handed to the kernel.
  std::size_t unsent() const { return out_.size() + cipherOut_.size(); }

  enum class Io {
    progress,  // new bytes / everything sent
    idle,      // nothing to read now / the kernel takes no more now
    ended,     // the gateway ended the TCP connection or sent close_notify
    failed,    // see error()
  };
  // Reads what the kernel holds and decrypts it into in(). After progress,
  // drained() tells whether the kernel's queue was emptied.
  Io receive();
  bool drained() const { return drained_; }
  // The same, with the plaintext put first into `direct` (memory of the
  // caller's, such as an answer body of known length) from `filled` on,
  // and only what does not fit into in(); `filled` grows by what went
  // there. Without TLS one recvmsg fills both. Takes from the kernel no
  // more than the room left in `direct` and one read's worth besides, so
  // that little lands in in() to be copied again (with an empty `direct`:
  // one read).
  Io receive(std::span<char> direct, std::size_t& filled);
  // True when something received has not been taken yet: plaintext in
  // in(), ciphertext not yet decrypted (a whole or partial record, a close
  // alert), or the end of the peer's data. Costs no system call.
  bool holdsUnread() const;
  // Seals out() into records and sends them; idle when some bytes, sealed
  // or not, remain.
  Io flush();
  const std::string& error() const { return error_; }
  // The errno of the system call that failed (0 when OpenSSL failed).
  int systemError() const { return sysError_; }
  // Bytes handed to the kernel so far.
  std::uint64_t sent() const { return sent_; }
  // Ends our side: a TLS close_notify (sent only if the kernel takes it
  // without waiting), then FIN. Reading goes on.
  void shutdownSend();
  // Closes the TCP connection at once (after shutdownSend()).
  void close();

  // One step of the TLS client handshake, without waiting: progress once
  // it is complete (at once without TLS), idle while it waits for the
  // socket (writable when unsent() > 0, else readable), failed otherwise
  // (error() says why, a rejected certificate by its verification result).
  Io handshakeStep();
  // The TLS client handshake (a no-op without TLS); the caller bounds it
  // in time by closing the socket.
  asio::awaitable<Result<void>> handshake();
  // Flushes until everything queued is sent.
  asio::awaitable<Result<void>> sendAll();
  // Waits for and receives more plaintext; fails when the connection ends.
  asio::awaitable<Result<void>> receiveMore();

 private:
  // Seals queued plaintext into TLS records until less than `ahead` bytes
  // of ciphertext are queued; false when OpenSSL fails (see error()).
  bool seal(std::size_t ahead);
  Io recvInto(Buffer& to, std::span<char> direct = {}, std::size_t* filled = nullptr,
              std::size_t cap = SIZE_MAX);
  Io decrypt(std::span<char> direct = {}, std::size_t* filled = nullptr);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  Buffer cipherIn_, cipherOut_, in_, out_;
  bool drained_ = false;
  bool peerEof_ = false;
  bool failLater_ = false;
  bool sendShut_ = false;  // failed after delivering the plaintext before it
  int sysError_ = 0;
  std::uint64_t sent_ = 0;
  std::string error_;
  BioEnds bioEnds_{&cipherIn_, &cipherOut_, &peerEof_};
};

}  // namespace quorvane::wsconn
