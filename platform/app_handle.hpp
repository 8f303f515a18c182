// The application handle: what the program asks of the window shell, as a
// small interface so that commands and tasks run and test without a window.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The program's folder under the roaming application data
  // (<roaming>/com.kavro.agent); nullopt when it cannot be resolved.
  virtual std::optional<std::filesystem::path> config_dir() const = 0;
  // The folder of the running executable; nullopt when unknown.
  virtual std::optional<std::filesystem::path> executable_dir() const = 0;
  // The package version ("0.1.11").
  virtual std::string package_version() const = 0;

  // Emits an event with a JSON payload to every page; callable from any thread,
  // delivered in call order. False when it could not be handed over.
  virtual bool emit(std::string_view event, std::string json_payload) = 0;

  // The asynchronous runtime's worker pool, where tasks are spawned.
  virtual boost::asio::any_io_executor executor() = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace kavro
