// Runs a coroutine on a runtime's pool and waits for its result: the bridge
// from a test's thread into the asynchronous code under test.
#pragma once

#include "common/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace kavro::test {

template <class T>
T run_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(kavro::make_task_strand(ex), std::move(task),
                               boost::asio::use_future)
      .get();
}

}  // namespace kavro::test
