/*
 * Tests the worker pool and TaskHandle: the thread count, that tasks run off the caller's thread,
 * that abort ends a waiting task, returns without waiting for a busy one, and acts through any
 * copy of the handle. sleeper reports through its promise whether its hour-long wait ended by
 * cancellation after an abort was requested.
 */
#include "common/runtime.hpp"

#include "tests/support/run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>

namespace kavro {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Runtime, RunsAsManyThreadsAsProcessors) {
  Runtime runtime;
  // Mirrors the constructor's rule for zero threads, including the floor of one.
  EXPECT_EQ(runtime.thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, TasksRunOnThePool) {
  Runtime runtime(2);
  auto caller = std::this_thread::get_id();
  auto worker = test::run_task(runtime.executor(), []() -> asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());
  // A different thread id shows the task did not run inline on the test thread.
  EXPECT_NE(worker, caller);
}

// A task that waits an hour unless aborted; reports how it ended.
asio::awaitable<void> sleeper(TaskHandle self, std::promise<bool>& ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // True only when the timer wait was cancelled and the task's own handle shows that an abort was
  // requested.
  ended.set_value(ec == asio::error::operation_aborted && self.abort_requested());
}

TEST(TaskHandle, AbortEndsTheWaitOfTheTask) {
  Runtime runtime(2);
  std::promise<bool> ended;
  auto result = ended.get_future();
  auto handle =
      spawn_abortable(runtime.executor(), [&](TaskHandle self) { return sleeper(self, ended); });
  EXPECT_FALSE(handle.abort_requested());
  handle.abort();
  EXPECT_TRUE(handle.abort_requested());
  EXPECT_TRUE(result.get());
  handle.abort();  // after the end: nothing happens
}

TEST(TaskHandle, AbortDoesNotWaitForTheTask) {
  Runtime runtime(2);
  std::promise<void> release, running, finished;
  auto released = release.get_future();
  auto started = running.get_future();
  auto ended = finished.get_future();
  auto handle = spawn_abortable(runtime.executor(), [&](TaskHandle) -> asio::awaitable<void> {
    running.set_value();
    released.wait();  // the task is busy, not waiting
    finished.set_value();
    co_return;
  });
  started.wait();
  handle.abort();  // would deadlock if it waited for the task
  release.set_value();
  ended.wait();
}

TEST(TaskHandle, CopiesReferToTheSameTask) {
  Runtime runtime(1);
  std::promise<bool> ended;
  auto result = ended.get_future();
  auto handle =
      spawn_abortable(runtime.executor(), [&](TaskHandle self) { return sleeper(self, ended); });
  TaskHandle copy = handle;
  EXPECT_EQ(copy, handle);
  // A handle from spawn_abortable differs from a default-constructed one, which refers to no task.
  EXPECT_NE(copy, TaskHandle{});
  copy.abort();
  // Copies share one control block, so an abort through the copy shows on the original.
  EXPECT_TRUE(handle.abort_requested());
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace kavro
