// The application handle that the shell gives the program.
#pragma once

#include "platform/app_handle.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kavro::shell {

class MainThread;

class ShellHandle final : public AppHandle {
 public:
  using Deliver = std::function<void(const std::string& event, const std::string& payload)>;

  // `deliver` runs on the main thread and hands an event to every page.
  ShellHandle(std::string version, std::shared_ptr<MainThread> main,
              boost::asio::any_io_executor pool, Deliver deliver);

  std::optional<std::filesystem::path> config_dir() const override;
  std::optional<std::filesystem::path> executable_dir() const override;
  std::string package_version() const override;
  bool emit(std::string_view event, std::string json_payload) override;
  boost::asio::any_io_executor executor() override;

 private:
  std::string version_;
  std::shared_ptr<MainThread> main_;
  boost::asio::any_io_executor pool_;
  Deliver deliver_;
};

}  // namespace kavro::shell
