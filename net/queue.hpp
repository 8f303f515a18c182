// Unbounded first-in-first-out queues with a sending and a receiving half.
//
//   auto [tx, rx] = kavro::net::make_queue<Msg>();
//   tx.send(msg);                        // never waits; false once rx is gone
//   auto next = co_await rx.receive();   // nullopt: every sender gone, drained
//
// Sending halves are copyable and counted: the queue ends when the last one is
// released, after delivering what it holds. Releasing the receiving half makes
// every later send fail and discards what is queued.
#pragma once

#include "common/wait_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace kavro::net {

// What a time-limited receive yields besides a value.
struct Ended {};    // every sender gone and the queue drained
struct Elapsed {};  // the time limit passed first

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue();

namespace detail {
template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  kavro::detail::WaitList receiver_waiting;  // holds at most the one receiver

  bool ready() const { return !items.empty() || senders == 0; }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;  // sends nowhere
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Appends at the tail and wakes the receiver; never waits. False when the
  // receiving half is gone (or this half was released): the value is dropped.
  bool send(T value) const {
    if (!state_) return false;
    kavro::detail::WaitList::Waiter receiver;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(value));
      receiver = state_->receiver_waiting.take_first();
    }
    std::move(receiver).resume();
    return true;
  }

  // True once the receiving half is gone.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Lets go of this half now, as destruction does.
  void release() {
    auto state = std::move(state_);
    if (!state) return;
    kavro::detail::WaitList::Waiter receiver;
    {
      std::lock_guard lock(state->mutex);
      if (--state->senders == 0) receiver = state->receiver_waiting.take_first();
    }
    std::move(receiver).resume();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue();
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // an ended queue
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { release(); }

  // The next value; nullopt once every sender is gone and nothing is left
  // (and at once for every later call). One receive at a time.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> next;
      if (take(next) != Take::nothing_yet) co_return next;
      auto ec = co_await wait_ready();
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // receive() under a deadline fixed now. Each wake-up first takes a value or
  // the end; only when there is neither does it look at the clock, so a value
  // ready as the deadline passes is still returned.
  boost::asio::awaitable<std::variant<T, Ended, Elapsed>> receive_for(
      std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    for (;;) {
      std::optional<T> next;
      switch (take(next)) {
        case Take::value:
          co_return std::move(*next);
        case Take::end:
          co_return Ended{};
        case Take::nothing_yet:
          break;
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return Elapsed{};
      co_await (wait_ready() ||
                timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
  }

  // Lets go of this half now, as destruction does.
  void release() {
    auto state = std::move(state_);
    if (!state) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      dropped.swap(state->items);
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue();
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

  enum class Take { value, nothing_yet, end };

  // Moves the first value into `out` when there is one.
  Take take(std::optional<T>& out) {
    if (!state_) return Take::end;
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      return Take::value;
    }
    return state_->senders == 0 ? Take::end : Take::nothing_yet;
  }

  boost::asio::awaitable<boost::system::error_code> wait_ready() {
    auto state = state_;
    auto [ec] = co_await state->receiver_waiting.async_wait(
        state->mutex, [s = state.get()] { return s->ready(); },
        boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kavro::net
