// A value behind an asynchronous mutex: one holder at a time, and waiting for
// it suspends the waiting task, not its thread.
//
//   auto link = co_await agent.link.lock();
//   if (*link) ...;     // the guard gives the value; unlocks when it goes
#pragma once

#include "common/wait_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace kavro {

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits, first come first served, until the value is free. Cancelling the
  // waiting task ends the wait with operation_aborted (thrown, as every
  // cancelled wait of a coroutine is).
  boost::asio::awaitable<Guard> lock() {
    // A free lock is taken at once: nobody can be queued for it then, since
    // unlock() hands a held lock straight to the next waiter. Only a held one
    // is waited for, which costs a trip through the executor.
    if (auto guard = try_lock()) co_return std::move(*guard);
    auto [ec] = co_await waiters_.async_wait(
        mutex_, [this] { return std::exchange(locked_, true) == false; },
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    detail::WaitList::Waiter next;
    {
      std::lock_guard lock(mutex_);
      next = waiters_.take_first();
      // With a waiter the lock passes straight to it and stays taken.
      if (!next) locked_ = false;
    }
    std::move(next).resume();
  }

  std::mutex mutex_;
  bool locked_ = false;
  detail::WaitList waiters_;
  T value_{};
};

}  // namespace kavro
