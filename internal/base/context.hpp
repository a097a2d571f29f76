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
  struct State;

 public:
  // Keeps one observer registered; destroying or reset()ing it unregisters
  // the observer. It may outlive its context (then it does nothing).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        id_ = o.id_;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
      if (auto s = state_.lock()) s->observers.erase(id_);
      state_.reset();
    }

   private:
    friend class Context;
    Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  Context() : state_(std::make_shared<State>()) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool ended() const { return state_->ended; }

  // Ends the context and calls every observer once, in registration order.
  // Later calls do nothing. An observer may register or drop observers.
  void cancel() {
    auto s = state_;  // an observer may destroy the context
    if (s->ended) return;
    s->ended = true;
    while (!s->observers.empty()) {
      auto fn = std::move(s->observers.begin()->second);
      s->observers.erase(s->observers.begin());
      fn();
    }
  }

  // Calls fn when the context ends; at once (and returns an empty
  // subscription) when it has ended already.
  [[nodiscard]] Subscription onEnd(std::function<void()> fn) {
    if (state_->ended) {
      fn();
      return {};
    }
    auto id = state_->nextId++;
    state_->observers.emplace(id, std::move(fn));
    return Subscription(state_, id);
  }

 private:
  struct State {
    bool ended = false;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> observers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorvane
