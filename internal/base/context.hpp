// A cancellation context: the "agent context" of a tunnel run and anything
// bound to it. It ends once, by cancel(); whoever registered with onEnd()
// is called at that moment, so a blocked socket operation can be aborted by
// closing its socket.
//
// Not thread-safe: a context and its observers live on one executor (the
// tunnel's single I/O thread); the interrupt reaches it through an
// asio::signal_set on that executor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace quorvane {

class Context {
 public:
  // Keeps one observer registered; destroying or reset()ing it unregisters
  // the observer. Must not outlive the context it came from.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        reset();
        ctx_ = std::exchange(o.ctx_, nullptr);
        id_ = o.id_;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
      if (ctx_) ctx_->observers_.erase(id_);
      ctx_ = nullptr;
    }

   private:
    friend class Context;
    Subscription(Context* ctx, std::uint64_t id) : ctx_(ctx), id_(id) {}
    Context* ctx_ = nullptr;
    std::uint64_t id_ = 0;
  };

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool ended() const { return ended_; }

  // Ends the context and calls every observer once, in registration order.
  // Later calls do nothing. An observer may register or drop observers.
  void cancel() {
    if (ended_) return;
    ended_ = true;
    while (!observers_.empty()) {
      auto fn = std::move(observers_.begin()->second);
      observers_.erase(observers_.begin());
      fn();
    }
  }

  // Calls fn when the context ends; at once (and returns an empty
  // subscription) when it has ended already.
  [[nodiscard]] Subscription onEnd(std::function<void()> fn) {
    if (ended_) {
      fn();
      return {};
    }
    auto id = nextId_++;
    observers_.emplace(id, std::move(fn));
    return Subscription(this, id);
  }

 private:
  bool ended_ = false;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> observers_;
};

}  // namespace quorvane
