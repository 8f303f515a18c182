#include "common/async_mutex.hpp"

#include "common/runtime.hpp"
#include "tests/support/run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <vector>

namespace kavro {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(AsyncMutex, ExcludesAcrossSuspensionsAndThreads) {
  Runtime runtime(4);
  AsyncMutex<long> counter;
  constexpr int tasks = 16, rounds = 200;
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t) {
    done.push_back(asio::co_spawn(
        make_task_strand(runtime.executor()),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) {
            auto value = co_await counter.lock();
            long seen = *value;
            // Suspend inside the critical section: another holder would show.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            *value = seen + 1;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(*counter.try_lock().value(), tasks * rounds);
}

TEST(AsyncMutex, WaitingSuspendsTheTaskNotItsThread) {
  Runtime runtime(1);  // one thread: a blocked thread would stop everything
  AsyncMutex<int> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  auto waiter = asio::co_spawn(
      runtime.executor(), [&]() -> asio::awaitable<int> { co_return *co_await m.lock(); },
      asio::use_future);
  // The only thread still runs other tasks while the waiter waits.
  int other = test::run_task(runtime.executor(), []() -> asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(other, 7);
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  **held = 3;
  held.reset();
  EXPECT_EQ(waiter.get(), 3);
}

// Runs what the single pool thread has queued so far, so that every task
// spawned before has reached its first wait.
void settle(Runtime& one_thread) {
  test::run_task(one_thread.executor(), []() -> asio::awaitable<void> { co_return; }());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  Runtime runtime(1);  // tasks start, and queue up at the lock, in spawn order
  AsyncMutex<std::vector<int>> m;
  auto held = m.try_lock();
  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) {
    done.push_back(asio::co_spawn(
        make_task_strand(runtime.executor()),
        [&m, i]() -> asio::awaitable<void> { (co_await m.lock())->push_back(i); },
        asio::use_future));
  }
  settle(runtime);
  held.reset();
  for (auto& f : done) f.get();
  EXPECT_EQ(*m.try_lock().value(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, AnAbortedWaiterLeavesTheLockUsable) {
  Runtime runtime(1);
  AsyncMutex<int> m;
  auto held = m.try_lock();
  std::promise<bool> ended;
  auto result = ended.get_future();
  auto task = spawn_abortable(runtime.executor(), [&](TaskHandle) -> asio::awaitable<void> {
    try {
      auto g = co_await m.lock();
      ended.set_value(false);
    } catch (const boost::system::system_error& e) {
      ended.set_value(e.code() == asio::error::operation_aborted);
    }
  });
  settle(runtime);  // the task now waits in the lock's list
  task.abort();
  EXPECT_TRUE(result.get());
  held.reset();
  EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace
}  // namespace kavro
