/*
 * Runs the worker pool behind Runtime and delivers aborts: every thread runs the one io_context,
 * and abort posts the cancellation onto the task's own strand.
 */
#include "common/runtime.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace kavro {

Runtime::Runtime(unsigned threads) : work_(context_.get_executor()) {
  // hardware_concurrency may report 0, so at least one thread always runs.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
}

void TaskHandle::abort() const {
  if (!control_) return;
  // Only the first abort posts a cancellation; later calls find the flag already set and return.
  if (control_->abort_requested.exchange(true)) return;
  // The signal is only ever touched on the task's strand.
  boost::asio::post(control_->strand,
                    [c = control_] { c->signal.emit(boost::asio::cancellation_type::terminal); });
}

}  // namespace kavro
