// An application handle for tests: configuration files in a given folder,
// tasks on a given runtime, and every emitted event recorded in order.
#pragma once

#include "platform/app_handle.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavro::test {

// Returns the given folder as config_dir, no executable_dir, a fixed package version and the given
// executor.
class RecordingApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  RecordingApp(boost::asio::any_io_executor pool, std::filesystem::path config)
      : pool_(std::move(pool)), config_(std::move(config)) {}

  std::optional<std::filesystem::path> config_dir() const override { return config_; }
  std::optional<std::filesystem::path> executable_dir() const override { return std::nullopt; }
  std::string package_version() const override { return "0.1.11"; }
  boost::asio::any_io_executor executor() override { return pool_; }

  // The event is recorded even when the emit then reports failure; the waiters are woken after the
  // lock is released.
  bool emit(std::string_view event, std::string json_payload) override {
    bool handed_over;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(json_payload)});
      // Read under the same lock as the push, so fail_emits() affects every emit that records
      // after it.
      handed_over = emit_succeeds_;
    }
    changed_.notify_all();
    return handed_over;
  }

  // Emitting reports failure from now on (the events are still recorded).
  void fail_emits() {
    std::lock_guard lock(mutex_);
    emit_succeeds_ = false;
  }

  // A copy taken under the lock, safe to inspect while emits keep arriving.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for_events(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // Counts every event recorded so far, not only new ones: a count of 0 returns true at once,
    // and false means the limit passed first.
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  boost::asio::any_io_executor pool_;
  std::filesystem::path config_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  // Only fail_emits() changes it, and nothing sets it back.
  bool emit_succeeds_ = true;
};

}  // namespace kavro::test
