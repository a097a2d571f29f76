// A stream layer under a Beast WebSocket stream that lets several complete
// binary messages leave in one write of the layer below (one TLS record
// and one system call instead of one per message).
//
// The owner calls holdNextMessage() right before asking the WebSocket
// stream to write a message that will be followed at once by another
// message of its own. The next write that reaches this layer and starts a
// single-frame binary message (first byte 0x82: FIN and opcode 2, masked
// or not) is then copied into a holding buffer and reported as written
// without touching the layer below. Every other write goes out together
// with whatever is held, in order: held bytes first. So the bytes on the
// wire are exactly those of the messages written one by one; only the
// grouping into writes changes.
//
// Guarantees:
//  - Control frames (ping, pong, close) are never held: a close frame
//    always carries out the held messages before it.
//  - At most kMaxHeld bytes are held; a message that would not fit goes
//    out at once with the held bytes.
//  - The hold request is used by the first write that matches and is
//    otherwise dropped by the next write: the owner must end every batch
//    with a message written without a hold request, or close the
//    connection. Held bytes that are never followed by a write are lost
//    when the connection closes, as unsent socket data would be.
//
// Reads and the teardown pass straight through. The layer below is
// reached through ErasedLayer (erased_layer.hpp), so the TLS and TCP
// operations under it are compiled once, not once per WebSocket operation.
// Not thread-safe: one executor, at most one write in progress (Beast's
// own rule).
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "devplane/erased_layer.hpp"

namespace quorvane::devplane {

template <class Next>
class BatchingLayer {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // Held bytes at most; a 64 KiB batch is a handful of TLS records.
  static constexpr std::size_t kMaxHeld = 65536;

  template <class... Args>
  explicit BatchingLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}

  next_layer_type& next_layer() { return next_.next_layer(); }
  const next_layer_type& next_layer() const { return next_.next_layer(); }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // The next binary message written may wait for the one after it.
  void holdNextMessage() { hold_ = true; }
  // Bytes held back right now.
  std::size_t held() const { return held_.size(); }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return next_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBufferSequence>{*this, buffers}, token, next_);
  }

  friend void teardown(boost::beast::role_type role, BatchingLayer& l,
                       boost::system::error_code& ec) {
    teardown(role, l.next_, ec);
  }
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, BatchingLayer& l,
                             TeardownHandler&& handler) {
    async_teardown(role, l.next_, std::forward<TeardownHandler>(handler));
  }

 private:
  template <class Buffers>
  bool startsBinaryMessage(const Buffers& buffers) const {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      return *static_cast<const unsigned char*>(b.data()) == 0x82;
    }
    return false;
  }

  template <class Buffers>
  void append(const Buffers& buffers, std::size_t n) {
    std::size_t old = held_.size();
    held_.resize(old + n);
    boost::asio::buffer_copy(boost::asio::buffer(held_.data() + old, n), buffers);
  }

  template <class Buffers>
  struct WriteOp {
    BatchingLayer& l;
    Buffers buffers;
    std::size_t size = 0;
    enum { start, held, flushed, passed } state = start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case start: {
          size = boost::asio::buffer_size(buffers);
          bool hold = l.hold_;
          l.hold_ = false;
          if (hold && size > 0 && l.held_.size() + size <= kMaxHeld && l.startsBinaryMessage(buffers)) {
            l.append(buffers, size);
            state = held;
            boost::asio::post(l.next_.get_executor(), std::move(self));
            return;
          }
          if (l.held_.empty()) {
            state = passed;
            l.next_.async_write_some(buffers, std::move(self));
            return;
          }
          // The held bytes leave first. The new bytes join them in one
          // buffer when the sum fits the hold limit, so that a small held
          // message does not become a TLS record of its own.
          state = flushed;
          if (l.held_.size() + size <= kMaxHeld) {
            l.append(buffers, size);
            boost::asio::async_write(l.next_, boost::asio::buffer(l.held_), std::move(self));
          } else {
            boost::asio::async_write(
                l.next_, boost::beast::buffers_cat(boost::asio::buffer(l.held_), buffers),
                std::move(self));
          }
          return;
        }
        case held:
          self.complete({}, size);
          return;
        case flushed:
          l.held_.clear();
          if (l.held_.capacity() > kMaxHeld) l.held_.shrink_to_fit();
          self.complete(ec, ec ? 0 : size);
          return;
        case passed:
          self.complete(ec, n);
          return;
      }
    }
  };

  ErasedLayer<Next> next_;
  std::vector<unsigned char> held_;
  bool hold_ = false;
};

}  // namespace quorvane::devplane
