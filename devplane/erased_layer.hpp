// A stream layer that owns the stream below it and hands every read and
// write down with its completion handler type-erased
// (asio::any_completion_handler) and its buffers as a plain list.
//
// Why: a composed operation is compiled once per handler type. Under a
// WebSocket stream every operation above (accept, read, write, ping,
// close, each with its own coroutine handler) is a different handler
// chain, and without this layer the whole TLS and TCP stack below,
// timers included, is compiled again for each of them. Behind this layer
// that stack is compiled once per translation unit.
//
// The bytes, their order and their grouping into writes are unchanged:
// the buffer list carries the same buffers in the same order. The erased
// handler keeps the original's allocator and cancellation slot; it is
// bound to the stream's executor, because the TCP stream's timer
// operations cannot post to the erased executor type (Asio 1.81). Every
// operation above hands its final result on to its caller's executor as
// before, and in the stand-in both are its one I/O thread. Costs one
// small allocation per operation.
//
// Not thread-safe; the rules of the stream below apply.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace quorvane::devplane {

template <class Next>
class ErasedLayer {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  template <class... Args>
  explicit ErasedLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}

  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::vector<boost::asio::mutable_buffer> list) {
          readSome(std::move(list), Handler(std::move(handler)));
        },
        token, listOf<boost::asio::mutable_buffer>(buffers));
  }

  // The WebSocket closing handshake's teardown of the layer below, its
  // handler erased like those of reads and writes.
  friend void teardown(boost::beast::role_type role, ErasedLayer& l, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, l.next_, ec);
  }
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, ErasedLayer& l, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, l.next_,
                   boost::asio::bind_executor(l.get_executor(),
                                              boost::asio::any_completion_handler<void(boost::system::error_code)>(
                                                  std::forward<TeardownHandler>(handler))));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> list) {
          writeSome(std::move(list), Handler(std::move(handler)));
        },
        token, listOf<boost::asio::const_buffer>(buffers));
  }

 private:
  template <class Buffer, class Sequence>
  static std::vector<Buffer> listOf(const Sequence& buffers) {
    return std::vector<Buffer>(boost::asio::buffer_sequence_begin(buffers),
                               boost::asio::buffer_sequence_end(buffers));
  }

  // The only places the stack below is instantiated.
  void readSome(std::vector<boost::asio::mutable_buffer> list, Handler handler) {
    next_.async_read_some(list, boost::asio::bind_executor(next_.get_executor(), std::move(handler)));
  }
  void writeSome(std::vector<boost::asio::const_buffer> list, Handler handler) {
    next_.async_write_some(list, boost::asio::bind_executor(next_.get_executor(), std::move(handler)));
  }

  Next next_;
};

}  // namespace quorvane::devplane
