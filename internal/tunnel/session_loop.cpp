#include "internal/tunnel/session_loop.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "internal/base/waiter.hpp"
#include "internal/httpx/message_writer.hpp"
#include "internal/mux/client_core.hpp"
#include "internal/tunnel/hop_headers.hpp"
#include "internal/tunnel/request_reader.hpp"
#include "internal/tunnel/tunnel_stream.hpp"
#include "internal/wsconn/frame_decoder.hpp"
#include "internal/wsconn/frame_encoder.hpp"

namespace quorvane::tunnel {

namespace {

using tcp = asio::ip::tcp;
using Io = wsconn::Channel::Io;

// Unsent bytes above which no more answer data is queued.
constexpr std::size_t kHighWater = 262144;
// Unsent bytes above which the gateway is not read (its pings and window
// updates would otherwise grow the queue without bound).
constexpr std::size_t kReadPause = 1048576;
// How long the agent stays without a stream before it hands freed memory
// back to the system. The allocator keeps freed blocks for reuse, so
// without this the memory of the largest answers forwarded (tens of MiB
// after a few 8 MiB answers) would stay with the agent for the rest of the
// run; during steady traffic no trim happens and freed memory is reused.
constexpr auto kTrimAfterIdle = std::chrono::seconds(1);

std::span<const std::byte> bytesOf(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// One stream being served.
struct Served {
  enum class Phase { request, forwarding, answering };
  std::uint32_t id = 0;
  std::uint64_t serial = 0;  // tells a late answer from a stream gone meanwhile
  Phase phase = Phase::request;
  Clock::time_point deadline;
  RequestReader reader;
  std::string method;
  std::shared_ptr<httpx::LocalTransport::Exchange> exchange;
  // The answer: its head (or the whole failure answer), then its body.
  std::string head;
  httpx::Body body;
  std::size_t headSent = 0;
  std::size_t bodySent = 0;
};

class Loop final : public std::enable_shared_from_this<Loop>,
                   private mux::ClientEvents,
                   private mux::FrameSink {
 public:
  Loop(std::shared_ptr<Agent> agent, std::unique_ptr<wsconn::Channel> channel,
       const SessionSettings& settings)
      : agent_(std::move(agent)),
        ch_(std::move(channel)),
        dial_(settings.dial),
        streamLimit_(settings.streamLimit),
        core_(settings.mux, *this, *this, Clock::now()),
        timer_(ch_->socket().get_executor()),
        endWake_(ch_->socket().get_executor()) {
    decoder_.setReadLimit(wsconn::kReadLimit);
  }

  void start() {
    auto weak = weak_from_this();
    onInterrupt_ = agent_->context.onEnd([weak] {
      if (auto self = weak.lock()) self->endNow(Error{"the agent was interrupted", ErrorKind::canceled});
    });
    if (over_) return;
    // Bytes that came with the upgrade answer.
    if (ch_->in().size() > 0 && !input()) return;
    afterTurn();
  }

  // Waits for the end of the session and returns its error.
  asio::awaitable<Error> finished() {
    auto self = shared_from_this();
    while (!over_) co_await park(endWake_, kNoDeadline);
    co_return endError_;
  }

 private:
  // ---- the gateway connection ------------------------------------------------

  void armRead() { armWait(tcp::socket::wait_read, readArmed_, &Loop::onReadable); }
  void armWrite() { armWait(tcp::socket::wait_write, writeArmed_, &Loop::afterTurn); }

  // Waits once for the gateway socket's readiness, then runs `then`.
  void armWait(tcp::socket::wait_type type, bool& armed, void (Loop::*then)()) {
    if (armed || tcpClosed_) return;
    armed = true;
    ch_->socket().async_wait(type, [self = shared_from_this(), &armed, then](boost::system::error_code ec) {
      armed = false;
      if (ec || self->tcpClosed_) return;
      ((*self).*then)();
    });
  }

  void onReadable() {
    // Bounded: a gateway that never stops sending still lets the loop turn.
    for (int i = 0; i < 64; ++i) {
      const Io io = ch_->receive();
      if (io == Io::idle) break;
      if (io == Io::failed) return endNow(Error{"reading from the gateway failed: " + ch_->error()});
      if (io == Io::ended) {
        if (lingering_) return closeTcp();
        return endNow(Error{"the gateway ended the connection without a close frame", ErrorKind::endOfData});
      }
      if (lingering_) {
        ch_->in().clear();
      } else if (!input()) {
        return;
      }
      if (ch_->drained()) break;
    }
    afterTurn();
  }

  // Decodes and acts upon every frame in the channel's input. Returns false
  // when the connection was closed meanwhile.
  bool input() {
    wsconn::Buffer& in = ch_->in();
    for (;;) {
      std::size_t used = 0;
      const auto item = decoder_.next(in.data(), in.size(), used);
      using Kind = wsconn::FrameDecoder::Item::Kind;
      switch (item.kind) {
        case Kind::needMore:
          in.consume(used);
          return true;
        case Kind::data:
          if (!over_) {
            if (auto r = core_.feed(bytesOf(item.bytes)); !r) {
              in.consume(used);
              endAfterGoAway(r.error());
              return false;
            }
          }
          break;
        case Kind::ping:
          encoder_.append(ch_->out(), wsconn::kOpPong, item.bytes);
          break;
        case Kind::close:
          in.consume(used);
          peerClosed(item.code);
          return !tcpClosed_;
        case Kind::violation:
          sendClose(item.code.value_or(1002), item.reason);
          endSession(Error{item.message});
          break;
      }
      in.consume(used);
    }
  }

  // The gateway's close frame: echoed unless ours is out already; then our
  // side of TCP ends and what the gateway still sends is read and dropped
  // until it ends its side (so that its teardown meets no reset), within
  // the close wait limit.
  void peerClosed(std::optional<unsigned> code) {
    if (code == 1000u || code == 1001u) {
      endSession(Error{"the gateway closed the connection", ErrorKind::endOfData});
    } else {
      endSession(Error{code ? "the gateway closed the connection with code " + std::to_string(*code)
                            : "the gateway closed the connection without a status code"});
    }
    if (!closeSent_) {
      closeSent_ = true;
      char echo[2] = {0, 0};
      if (code) {
        echo[0] = static_cast<char>(*code >> 8);
        echo[1] = static_cast<char>(*code);
      }
      encoder_.append(ch_->out(), wsconn::kOpClose, std::string_view(echo, code ? 2 : 0));
    }
    flushOnce();
    if (tcpClosed_) return;
    lingering_ = true;
    closeBy_ = deadlineAfter(dial_.closeWaitTimeout);
    ch_->in().clear();
    // Our side ends once the echo is out; what was queued before it (the
    // rest of an answer) goes first.
    endSendWhenFlushed_ = true;
    afterTurn();
  }

  // Our close frame, after what is queued; the gateway's is then awaited
  // within the close limits.
  void sendClose(unsigned code, std::string_view reason) {
    if (closeSent_) return;
    closeSent_ = true;
    decoder_.closing();
    char payload[125];
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code);
    const std::size_t n = std::min<std::size_t>(reason.size(), sizeof payload - 2);
    if (n > 0) std::memcpy(payload + 2, reason.data(), n);
    encoder_.append(ch_->out(), wsconn::kOpClose, std::string_view(payload, 2 + n));
    closeBy_ = deadlineAfter(dial_.closeWriteTimeout + dial_.closeWaitTimeout);
  }

  // Hands queued bytes to the kernel once, without waiting.
  void flushOnce() {
    if (tcpClosed_ || ch_->unsent() == 0) return;
    (void)ch_->flush();
  }

  // The end of every turn: answers go on while there is room, everything
  // queued goes to the kernel, reads and the timer are armed again.
  void afterTurn() {
    for (int pass = 0; pass < 4; ++pass) {
      if (tcpClosed_) return;
      if (!over_ && ch_->unsent() < kHighWater) pumpAll();
      // What fell due meanwhile (the multiplexer starts the close timers of
      // streams finished above here) runs in this turn, without a timer.
      if (const auto now = Clock::now(); nextDeadline() <= now && !runDue(now)) return;
      bool blocked = false;
      for (int round = 0; round < 16 && ch_->unsent() > 0; ++round) {
        const Io io = ch_->flush();
        if (io == Io::failed) return endNow(Error{"writing to the gateway failed: " + ch_->error()});
        if (io == Io::idle) {
          armWrite();
          blocked = true;
          break;
        }
        // Room again: answers waiting for it go on.
        if (!over_) pumpAll();
      }
      if (blocked || nextDeadline() > Clock::now()) break;
    }
    if (endSendWhenFlushed_ && ch_->unsent() == 0) {
      endSendWhenFlushed_ = false;
      ch_->shutdownSend();
    }
    if (ch_->unsent() <= kReadPause) armRead();
    armTimer();
  }

  // The session ends and the connection closes at once, without a close
  // frame: the gateway ended it or it broke, or the agent was interrupted.
  void endNow(Error e) {
    endSession(std::move(e));
    closeTcp();
  }

  // The multiplexer ended the session: the go-away it queued (if any) is
  // handed to the kernel first.
  void endAfterGoAway(Error e) {
    endSession(std::move(e));
    flushOnce();
    closeTcp();
  }

  void closeTcp() {
    if (tcpClosed_) return;
    tcpClosed_ = true;
    lingering_ = false;
    ch_->close();
    timer_.cancel();
  }


  // The session is over for its user: streams are dropped (their exchanges
  // cancelled) and the waiting coroutine resumes. The connection may still
  // finish a closing handshake.
  void endSession(Error e) {
    if (over_) return;
    over_ = true;
    endError_ = std::move(e);
    for (auto& s : served_) {
      if (s->exchange) s->exchange->cancel();
    }
    served_.clear();
    onInterrupt_.reset();
    endWake_.cancel();
    // What a closing handshake still waits for is bounded by closeBy_.
    if (!closeSent_ && !lingering_) closeBy_ = kNoDeadline;
  }

  // ---- the timer ----------------------------------------------------------------

  Clock::time_point nextDeadline() const {
    Clock::time_point next = closeBy_;
    if (!over_) {
      next = std::min(next, core_.nextDeadline());
      for (const auto& s : served_) {
        // An exchange in flight ends by itself at the stream's deadline.
        if (s->phase != Served::Phase::forwarding) next = std::min(next, s->deadline);
      }
      if (trimPending_) next = std::min(next, idleSince_ + kTrimAfterIdle);
    }
    return next;
  }

  void armTimer() {
    if (tcpClosed_) return;
    const Clock::time_point next = nextDeadline();
    if (next >= timerAt_) return;
    timerAt_ = next;
    timer_.expires_at(next);
    timer_.async_wait([self = shared_from_this(), next](boost::system::error_code ec) {
      if (ec || self->timerAt_ != next) return;
      self->timerAt_ = kNoDeadline;
      self->onTimer();
    });
  }

  void onTimer() { afterTurn(); }

  // Runs what is due at `now`: the close limit of a closing connection, the
  // multiplexer's timers, streams whose time ran out, the memory trim.
  // Returns false when the connection was closed.
  bool runDue(Clock::time_point now) {
    if (now >= closeBy_) {
      closeTcp();
      return false;
    }
    if (over_) return true;
    if (auto r = core_.tick(now); !r) {
      endAfterGoAway(r.error());
      return false;
    }
    for (std::size_t i = 0; i < served_.size();) {
      Served& s = *served_[i];
      if (now < s.deadline || s.phase == Served::Phase::forwarding) {
        ++i;
        continue;
      }
      if (s.phase == Served::Phase::request && s.reader.abandon() == RequestReader::Outcome::failure) {
        // The head was read: the failure answer still goes out if the
        // window lets it go now; else the stream ends at the next turn.
        core_.release(s.id);
        startAnswer(s, httpx::failureAnswer());
        if (pump(s)) continue;  // done and removed
        ++i;
        continue;
      }
      core_.finish(s.id);
      remove(s.id);
    }
    if (trimPending_ && served_.empty() && now >= idleSince_ + kTrimAfterIdle) {
      trimPending_ = false;
      (void)::malloc_trim(0);
    }
    return true;
  }

  // ---- streams ----------------------------------------------------------------

  Served* find(std::uint32_t id) {
    for (auto& s : served_) {
      if (s->id == id) return s.get();
    }
    return nullptr;
  }

  void remove(std::uint32_t id) {
    auto it = std::ranges::find_if(served_, [id](const auto& s) { return s->id == id; });
    if (it == served_.end()) return;
    if ((*it)->exchange) (*it)->exchange->cancel();
    served_.erase(it);
    if (served_.empty()) {
      idleSince_ = Clock::now();
      trimPending_ = true;
    }
  }

  void opened(std::uint32_t id) override {
    if (served_.size() >= static_cast<std::size_t>(kStreamSlots)) {
      // All busy: the gateway sees this stream end without an answer.
      core_.release(id);
      core_.finish(id);
      return;
    }
    auto s = std::make_unique<Served>();
    s->id = id;
    s->serial = ++serials_;
    s->deadline = Clock::now() + streamLimit_;
    served_.push_back(std::move(s));
    trimPending_ = false;
  }

  void data(std::uint32_t id, std::span<const std::byte> bytes) override {
    Served* s = find(id);
    if (!s || s->phase != Served::Phase::request) return;
    std::size_t used = 0;
    const auto outcome = s->reader.feed(bytes, used);
    core_.consumed(id, used);
    judged(*s, outcome);
  }

  void finished(std::uint32_t id) override {
    Served* s = find(id);
    if (!s || s->phase != Served::Phase::request) return;
    judged(*s, s->reader.end());
  }

  void reset(std::uint32_t id) override { remove(id); }

  void writable(std::uint32_t id) override {
    if (Served* s = find(id); s && s->phase == Served::Phase::answering) pump(*s);
  }

  // Every write of the multiplexer is a binary message of its own: a
  // frame's header, then its payload (if any) as a second message.
  void frame(std::span<const std::byte> header, std::span<const std::byte> payload) override {
    encoder_.append(ch_->out(), wsconn::kOpBinary,
                    std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
    if (!payload.empty()) {
      encoder_.append(ch_->out(), wsconn::kOpBinary,
                      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    }
  }

  void judged(Served& s, RequestReader::Outcome outcome) {
    using Outcome = RequestReader::Outcome;
    switch (outcome) {
      case Outcome::needMore:
        return;
      case Outcome::silent:
        core_.release(s.id);
        core_.finish(s.id);
        remove(s.id);
        return;
      case Outcome::failure:
        core_.release(s.id);
        startAnswer(s, httpx::failureAnswer());
        pump(s);
        return;
      case Outcome::ready:
        break;
    }
    core_.release(s.id);
    httpx::Request request = s.reader.take(agent_->target);
    s.method = request.method;
    s.phase = Served::Phase::forwarding;
    s.exchange = agent_->transport->start(
        std::move(request), s.deadline, kAnswerBodyLimit,
        [weak = weak_from_this(), id = s.id, serial = s.serial](Result<httpx::Response> answer) {
          if (auto self = weak.lock()) self->answered(id, serial, std::move(answer));
        });
  }

  void answered(std::uint32_t id, std::uint64_t serial, Result<httpx::Response> answer) {
    Served* s = find(id);
    if (over_ || !s || s->serial != serial || s->phase != Served::Phase::forwarding) return;
    s->exchange.reset();
    if (!answer) {
      startAnswer(*s, httpx::failureAnswer());
    } else {
      prepareRelay(*answer);
      startAnswer(*s, httpx::answerHead(*answer, s->method));
      if (httpx::answerCarriesBody(*answer, s->method)) s->body = std::move(answer->body);
    }
    afterTurn();
  }

  void startAnswer(Served& s, std::string head) {
    s.phase = Served::Phase::answering;
    s.head = std::move(head);
  }

  // Queues as much of the stream's answer as its send window and the
  // connection's room take: the head in frames of its own, then the body;
  // after the last byte, the stream is closed. Returns true when the stream
  // is done (and removed).
  bool pump(Served& s) {
    while (ch_->unsent() < kHighWater) {
      std::string_view piece = s.headSent < s.head.size()
                                   ? std::string_view(s.head).substr(s.headSent)
                                   : s.body.view().substr(s.bodySent);
      if (piece.empty()) {
        core_.finish(s.id);
        remove(s.id);
        return true;
      }
      const std::size_t n = std::min<std::size_t>(core_.sendWindow(s.id), piece.size());
      if (n == 0) return false;
      core_.send(s.id, bytesOf(piece.substr(0, n)));
      (s.headSent < s.head.size() ? s.headSent : s.bodySent) += n;
    }
    return false;
  }

  void pumpAll() {
    for (std::size_t i = 0; i < served_.size();) {
      Served& s = *served_[i];
      if (s.phase == Served::Phase::answering && pump(s)) continue;
      ++i;
    }
  }

  std::shared_ptr<Agent> agent_;
  std::unique_ptr<wsconn::Channel> ch_;
  wsconn::DialSettings dial_;
  std::chrono::milliseconds streamLimit_;
  wsconn::FrameDecoder decoder_;
  wsconn::FrameEncoder encoder_;
  mux::ClientCore core_;
  std::vector<std::unique_ptr<Served>> served_;
  std::uint64_t serials_ = 0;

  asio::steady_timer timer_;
  Clock::time_point timerAt_ = kNoDeadline;
  Clock::time_point closeBy_ = kNoDeadline;
  Clock::time_point idleSince_;
  bool trimPending_ = false;

  bool readArmed_ = false;
  bool writeArmed_ = false;
  bool closeSent_ = false;
  bool lingering_ = false;
  bool endSendWhenFlushed_ = false;  // lingering: end our side once all is sent
  bool tcpClosed_ = false;

  bool over_ = false;
  Error endError_;
  asio::steady_timer endWake_;
  Context::Subscription onInterrupt_;
};

}  // namespace

asio::awaitable<Error> runSessionLoop(std::shared_ptr<Agent> agent,
                                      std::unique_ptr<wsconn::Channel> channel,
                                      const SessionSettings& settings) {
  auto loop = std::make_shared<Loop>(std::move(agent), std::move(channel), settings);
  loop->start();
  co_return co_await loop->finished();
}

}  // namespace quorvane::tunnel
