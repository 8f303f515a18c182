/*
 * Implements AppHandle for the Qt shell. The paths come from the folders module, and the version
 * and executor are those given at construction. emit queues each event on MainThread, where
 * deliver later runs on the main thread.
 */
#include "platform/shell/qt/shell_handle.hpp"

#include "platform/folders/folders.hpp"
#include "platform/shell/qt/main_thread.hpp"

namespace kavro::shell {

ShellHandle::ShellHandle(std::string version, std::shared_ptr<MainThread> main,
                         boost::asio::any_io_executor pool, Deliver deliver)
    : version_(std::move(version)),
      main_(std::move(main)),
      pool_(std::move(pool)),
      deliver_(std::move(deliver)) {}

std::optional<std::filesystem::path> ShellHandle::config_dir() const {
  return folders::app_config_dir();
}

std::optional<std::filesystem::path> ShellHandle::executable_dir() const {
  auto exe = folders::executable_path();
  if (!exe) return std::nullopt;
  // Without a known executable path there is no directory either.
  return exe->parent_path();
}

std::string ShellHandle::package_version() const {
  return version_;
}

// Returns false once MainThread is closed. The event is copied into an owned string because the
// string_view may not outlive the queued call.
bool ShellHandle::emit(std::string_view event, std::string json_payload) {
  // One queue to the main thread keeps events in the order they were emitted.
  return main_->post([deliver = deliver_, event = std::string(event),
                      payload = std::move(json_payload)] { deliver(event, payload); });
}

boost::asio::any_io_executor ShellHandle::executor() {
  return pool_;
}

}  // namespace kavro::shell
