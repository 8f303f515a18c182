// Captures the program's standard log for one test, safely read while other
// threads write to it:
//
//   StandardLog log;                       // or StandardLog log("kavro_agent_lib=warn");
//   ...
//   EXPECT_NE(log.text().find("updater: …"), std::string::npos);
#pragma once

#include "common/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavro::update_test {

class StandardLog {
 public:
  explicit StandardLog(std::optional<std::string> filter = std::nullopt) {
    kavro::log::Options options;
    options.filter = std::move(filter);
    kavro::log::init(options, sink_);
  }
  ~StandardLog() { kavro::log::init({}); }
  StandardLog(const StandardLog&) = delete;
  StandardLog& operator=(const StandardLog&) = delete;

  std::string text() const { return sink_->text(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    // This takes base_sink's own mutex, which base_sink also holds while it calls sink_it_, so a
    // copy never sees a half-appended message.
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    // Each message is formatted with the sink's current formatter and appended, so text_ keeps
    // messages in arrival order.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t out;
      formatter_->format(msg, out);
      text_.append(out.data(), out.size());
    }
    // Nothing is buffered outside text_, so a flush has nothing to do.
    void flush_() override {}

   private:
    std::string text_;
  };

  // Held by shared_ptr so that the same sink can be given to kavro::log::init while this object
  // goes on reading it.
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace kavro::update_test
