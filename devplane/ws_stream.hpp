// The gateway's side of one agent WebSocket connection (server role, over
// TLS), seen two ways: as a WsConnection that the admin interface can poke
// (send a text or oversized message, a ping, a close frame, drop the TCP
// connection) and, through WsStream, as the ByteStream the multiplexer runs
// on. Devplane-private.
//
// Byte-stream mapping: every write is one binary message; reads deliver the
// payloads of consecutive binary messages as one stream of bytes. A close
// frame from the agent ends the data (read returns 0); a text message, a
// message over the read limit or a broken connection fails the read.
//
// Everything runs on the connection's executor (the stand-in's single I/O
// thread). One reader at a time; writers of any kind (data, text, ping,
// close) take turns through one write lock, so frames never interleave.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/byte_stream.hpp"
#include "devplane/batching_layer.hpp"

namespace quorvane::devplane {

// Messages written together (WsStream::writev) leave in one TLS write.
// Compression is left out of the type: the gateway accepts no extension,
// and without it no operation compiled for the stream carries the
// permessage-deflate code.
using WsSocket = boost::beast::websocket::stream<
    BatchingLayer<boost::beast::ssl_stream<boost::beast::tcp_stream>>, false>;

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  explicit WsConnection(WsSocket ws);

  WsSocket& socket() { return ws_; }

  // Waits for at least one payload byte of a binary message and copies up
  // to buf.size() bytes. Returns 0 after the agent's close frame; fails on a
  // text message, a broken connection or after drop().
  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf);

  // Sends one whole message (binary or text) after earlier sends finished.
  asio::awaitable<Result<void>> send(std::span<const std::byte> data, bool binary);
  // Sends one binary message per non-empty piece, in order, with no other
  // message between them; they leave together in as few writes as fit.
  asio::awaitable<Result<void>> sendAll(std::span<const std::span<const std::byte>> pieces);
  // Sends a ping (payload at most 125 bytes).
  asio::awaitable<Result<void>> ping(std::string payload);
  // Sends a close frame with `code` and waits for the agent's close frame
  // (or the connection's end); the connection is then closed. The agent's
  // answering close frame is read by the closing operation itself, which
  // does not call the stream's control callback: its code goes to the
  // handler set with onPeerClose().
  asio::awaitable<Result<void>> closeWith(std::uint16_t code);
  void onPeerClose(std::function<void(unsigned code)> handler) { onPeerClose_ = std::move(handler); }

  // Closes the TCP connection at once, without a close frame; pending
  // operations end with errors. Idempotent.
  void drop();
  bool dropped() const { return dropped_; }

 private:
  static constexpr const char* kDropped = "the gateway connection was dropped";

  asio::awaitable<bool> lockWrites();
  void unlockWrites();

  WsSocket ws_;
  bool writing_ = false;
  asio::steady_timer writeWake_;
  bool dropped_ = false;
  std::function<void(unsigned)> onPeerClose_;
};

// The ByteStream view of a shared WsConnection, for the multiplexer.
// close() sends a normal close frame (1000) in the background; abort()
// drops the connection. Deadlines are accepted but not enforced: the
// multiplexer, the only user, never sets any, and the session's keep-alive
// bounds how long a silent agent is kept.
class WsStream final : public ByteStream {
 public:
  explicit WsStream(std::shared_ptr<WsConnection> conn) : conn_(std::move(conn)) {}

  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) override {
    return conn_->readSome(buf);
  }
  asio::awaitable<Result<void>> write(std::span<const std::byte> data) override {
    return conn_->send(data, true);
  }
  asio::awaitable<Result<void>> writev(std::span<const std::span<const std::byte>> pieces) override {
    return conn_->sendAll(pieces);
  }
  void close() override;
  void abort() override { conn_->drop(); }
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  asio::any_io_executor executor() override { return conn_->socket().get_executor(); }

 private:
  std::shared_ptr<WsConnection> conn_;
  bool closed_ = false;
};

}  // namespace quorvane::devplane
