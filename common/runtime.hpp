// The asynchronous runtime: one io_context run by a pool of worker threads.
// Tasks are C++20 coroutines spawned on it, each on a strand of its own.
//
//   kavro::Runtime runtime;                       // as many threads as processors
//   kavro::spawn(runtime.executor(), task());     // detached
//   auto h = kavro::spawn_abortable(runtime.executor(),
//                                   [](kavro::TaskHandle self) { return body(self); });
//   h.abort();                                    // requests, never waits
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace kavro {

class Runtime {
 public:
  // `threads` 0: as many as the machine has processors.
  explicit Runtime(unsigned threads = 0);
  // Stops the pool and joins its threads; tasks still suspended are destroyed
  // with the io_context.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A new strand of the pool. On the io_context's own executor type it fits
// inside any_io_executor, which then needs no shared, reference-counted copy
// (cheaper, and free of the fence-based count ThreadSanitizer cannot follow).
inline boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& pool) {
  if (auto* io = pool.target<boost::asio::io_context::executor_type>())
    return boost::asio::make_strand(*io);
  return boost::asio::make_strand(pool);
}

namespace detail {
struct TaskControl {
  explicit TaskControl(boost::asio::any_io_executor s) : strand(std::move(s)) {}
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // used only on the strand
  std::atomic<bool> abort_requested{false};
};
}  // namespace detail

// The handle of an abortable task. Copies refer to the same task; a
// default-constructed handle refers to none.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests that the task stop where it waits; returns at once. The task sees
  // abort_requested() from now on and its pending wait ends shortly after.
  void abort() const;
  bool abort_requested() const { return control_ && control_->abort_requested.load(); }

  explicit operator bool() const { return control_ != nullptr; }
  friend bool operator==(const TaskHandle&, const TaskHandle&) = default;

 private:
  template <class Body>
  friend TaskHandle spawn_abortable(const boost::asio::any_io_executor& ex, Body body);
  explicit TaskHandle(std::shared_ptr<detail::TaskControl> c) : control_(std::move(c)) {}

  std::shared_ptr<detail::TaskControl> control_;
};

// Runs a task detached on a strand of its own. A task ends by returning; an
// exception that escapes it (a cancelled wait) ends it quietly.
inline void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(make_task_strand(ex), std::move(task), [](std::exception_ptr) {});
}

// Runs `body(handle)` like spawn() and returns the handle through which it can
// be aborted; the body receives the same handle, so it knows its own identity.
// The body object lives until the task ends, so a coroutine lambda may capture.
template <class Body>
TaskHandle spawn_abortable(const boost::asio::any_io_executor& ex, Body body) {
  auto control = std::make_shared<detail::TaskControl>(make_task_strand(ex));
  TaskHandle handle(control);
  // The completion handler keeps the signal alive as long as the task can use it.
  boost::asio::co_spawn(
      control->strand, [body = std::move(body), handle]() mutable { return body(handle); },
      boost::asio::bind_cancellation_slot(control->signal.slot(),
                                          [control](std::exception_ptr) {}));
  return handle;
}

}  // namespace kavro
