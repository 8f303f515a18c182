// Coroutines suspended until another thread makes a condition true: the
// building block of the asynchronous mutex and the record queues.
//
// The owner guards its own state and the list with one std::mutex; the
// condition is tested under that mutex when the wait starts, so no wake-up can
// slip between testing it and suspending.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

namespace kavro::detail {

class WaitList {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // A waiter taken out of the list; resume it once the owner's mutex is released.
  class Waiter {
   public:
    Waiter() = default;
    explicit Waiter(Handler handler) : handler_(std::move(handler)) {}
    Waiter(Waiter&& other) noexcept : handler_(std::move(other.handler_)) {}
    // By swapping: Boost 1.81's move assignment of the handler recurses.
    Waiter& operator=(Waiter&& other) noexcept {
      handler_.swap(other.handler_);
      return *this;
    }

    explicit operator bool() const { return static_cast<bool>(handler_); }

    // Completes the wait on the waiter's own executor; never runs it inline.
    void resume(boost::system::error_code ec = {}) && {
      if (!handler_) return;
      auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                    boost::asio::execution::blocking.never);
      ex.execute([h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
    }

   private:
    Handler handler_;
  };

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Completes with success at once when `ready()` holds (called under `mutex`;
  // it may claim what it finds), otherwise when a waker takes this waiter, or
  // with operation_aborted when the waiting operation is cancelled.
  template <class Ready, class CompletionToken>
  auto async_wait(std::mutex& mutex, Ready ready, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this, &mutex, ready = std::move(ready)](auto handler) mutable {
          // The type-erased handler takes over the slot and offers its own.
          Handler erased(std::move(handler));
          auto slot = erased.get_cancellation_slot();
          std::unique_lock lock(mutex);
          if (ready()) {
            lock.unlock();
            Waiter(std::move(erased)).resume();
            return;
          }
          const auto id = ++last_id_;
          if (slot.is_connected()) slot.template emplace<Cancel>(this, &mutex, id);
          entries_.push_back(Entry{id, std::move(erased)});
        },
        token);
  }

  // Under the owner's mutex.
  Waiter take_first() {
    if (entries_.empty()) return {};
    Waiter w(std::move(entries_.front().handler));
    entries_.pop_front();
    return w;
  }

 private:
  struct Entry {
    std::uint64_t id;
    Handler handler;
  };

  // Installed in the waiting operation's cancellation slot. Cancellation is
  // emitted on the waiter's own executor while it is suspended here, and the
  // slot is cleared before it resumes, so the list outlives every call.
  struct Cancel {
    Cancel(WaitList* list, std::mutex* mutex, std::uint64_t id)
        : list(list), mutex(mutex), id(id) {}
    void operator()(boost::asio::cancellation_type) {
      Waiter w;
      {
        std::lock_guard lock(*mutex);
        w = list->take(id);
      }
      // Not found: a waker took it first and its success is on the way.
      std::move(w).resume(boost::asio::error::operation_aborted);
    }
    WaitList* list;
    std::mutex* mutex;
    std::uint64_t id;
  };

  Waiter take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id != id) continue;
      Waiter w(std::move(it->handler));
      entries_.erase(it);
      return w;
    }
    return {};
  }

  std::list<Entry> entries_;  // a list: erasing never move-assigns a handler
  std::uint64_t last_id_ = 0;
};

}  // namespace kavro::detail
