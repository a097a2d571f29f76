// The layer between the WebSocket stream and the TLS stream of the gateway
// connection. Beast's client handshake reads the whole answer to the
// upgrade request, however large or slow its body, and keeps nothing of an
// answer that is not 101. This layer watches that answer while Beast reads
// it:
//  - reads are capped at `bodyLimit` bytes while the head is incomplete, so
//    that at most that many body bytes can arrive with the head;
//  - once the head is complete and the status is 101, it steps aside: the
//    bytes went to Beast unchanged, and Beast checks the answer itself;
//  - for any other status it keeps the status and Location, calls
//    onRefusal (the owner starts the body timer there), lets at most
//    `bodyLimit` body bytes through in total and then fails Beast's read.
// Outside the handshake it is a plain pass-through. Writes report their
// completion to onWrite when set (the close procedure times its phases by
// it).
//
// The layer below is the TLS stream (GatewayLayer); the fuzz build also
// puts it over a plain TCP socket, so that the same code can be fed frames
// without a TLS handshake per input.
//
// Private to the WebSocket carriage; not thread-safe (one executor).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quorvane::wsconn {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace gateway_detail {

// What the layer keeps while it watches an answer. Defined outside the
// class: as a nested aggregate with default member initialisers it would be
// held in std::optional before the enclosing class is complete, which clang
// refuses to default-construct.
struct Watch {
  std::size_t limit = 1024;
  std::function<void()> onRefusal;
  beast::http::response_parser<beast::http::empty_body> parser;
  std::string raw;  // the answer's bytes until its head is complete
  std::size_t fed = 0;
};

}  // namespace gateway_detail

template <class Next>
class BasicGatewayLayer {
 public:
  using next_layer_type = Next;
  using executor_type = typename next_layer_type::executor_type;

  // The parts of a refused upgrade answer the dialler needs.
  struct Answer {
    bool headDone = false;
    unsigned status = 0;
    std::string location;
    std::size_t bodyBytes = 0;  // raw body bytes let through so far
    bool garbage = false;       // the head did not parse
  };

  // A new TLS stream on a socket of ex.
  BasicGatewayLayer(const asio::any_io_executor& ex, asio::ssl::context& tls) : next_(ex, tls) {}
  // Over a connected stream.
  explicit BasicGatewayLayer(Next next) : next_(std::move(next)) {}

  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Starts watching the next answer (call before the handshake).
  void watch(std::size_t bodyLimit, std::function<void()> onRefusal) {
    watch_.emplace();
    watch_->limit = bodyLimit;
    watch_->onRefusal = std::move(onRefusal);
    watch_->parser.header_limit(16384);
    watch_->parser.skip(true);  // only the head matters here; the body is Beast's to read
    answer_ = Answer{};
  }
  // Plain pass-through from now on.
  void stopWatching() { watch_.reset(); }
  const Answer& answer() const { return answer_; }

  void onWrite(std::function<void()> fn) { onWrite_ = std::move(fn); }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{*this, buffers}, token, next_);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBufferSequence>{*this, buffers}, token, next_);
  }

  // Beast tears the connection down through these (found by argument-
  // dependent lookup): over TLS close_notify, then the TCP teardown.
  friend void teardown(beast::role_type role, BasicGatewayLayer& l, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, l.next_, ec);
  }
  template <class TeardownHandler>
  friend void async_teardown(beast::role_type role, BasicGatewayLayer& l, TeardownHandler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, l.next_, std::forward<TeardownHandler>(handler));
  }

 private:
  using Watch = gateway_detail::Watch;

  // Bytes the next read may take; 0 means the refused answer has had all
  // the body bytes it gets.
  std::size_t readAllowance() const {
    if (!watch_) return static_cast<std::size_t>(-1);
    if (answer_.garbage) return 0;
    if (!answer_.headDone) return watch_->limit > 0 ? watch_->limit : 1;
    return watch_->limit > answer_.bodyBytes ? watch_->limit - answer_.bodyBytes : 0;
  }

  template <class Buffers>
  void observe(const Buffers& buffers, std::size_t n) {
    if (!watch_ || n == 0) return;
    if (answer_.headDone) {
      answer_.bodyBytes += n;
      return;
    }
    Watch& w = *watch_;
    std::size_t old = w.raw.size();
    w.raw.resize(old + n);
    asio::buffer_copy(asio::buffer(w.raw.data() + old, n), buffers, n);
    while (!w.parser.is_header_done()) {
      boost::system::error_code ec;
      std::size_t used = w.parser.put(asio::buffer(w.raw.data() + w.fed, w.raw.size() - w.fed), ec);
      w.fed += used;
      if (ec == beast::http::error::need_more) return;
      if (ec) {
        answer_.garbage = true;
        return;
      }
      if (used == 0) return;
    }
    answer_.headDone = true;
    answer_.status = w.parser.get().result_int();
    if (answer_.status == 101) {
      // Beast has the bytes and judges the switch itself.
      watch_.reset();
      return;
    }
    auto loc = w.parser.get().find(beast::http::field::location);
    if (loc != w.parser.get().end()) answer_.location = std::string(loc->value());
    answer_.bodyBytes = w.raw.size() - w.fed;
    if (w.onRefusal) w.onRefusal();
  }

  template <class Buffers>
  struct ReadOp {
    BasicGatewayLayer& l;
    Buffers buffers;
    int state = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (state == 0) {
        std::size_t allowance = l.readAllowance();
        if (allowance == 0) {
          state = 2;
          asio::post(l.next_.get_executor(), std::move(self));
          return;
        }
        state = 1;
        if (l.watch_) {
          l.next_.async_read_some(beast::buffers_prefix(allowance, buffers), std::move(self));
        } else {
          l.next_.async_read_some(buffers, std::move(self));
        }
        return;
      }
      if (state == 2) {
        self.complete(asio::error::connection_aborted, 0);
        return;
      }
      if (!ec) l.observe(buffers, n);
      self.complete(ec, n);
    }
  };

  template <class Buffers>
  struct WriteOp {
    BasicGatewayLayer& l;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        l.next_.async_write_some(buffers, std::move(self));
        return;
      }
      if (l.onWrite_) l.onWrite_();
      self.complete(ec, n);
    }
  };

  next_layer_type next_;
  std::optional<Watch> watch_;
  Answer answer_;
  std::function<void()> onWrite_;
};

using GatewayLayer = BasicGatewayLayer<beast::ssl_stream<asio::ip::tcp::socket>>;

}  // namespace quorvane::wsconn
