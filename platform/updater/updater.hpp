// The application updater: asks the update endpoint for the latest release,
// and downloads, verifies and starts its installer.
//
//   auto checker = make_checker(settings, {.current_version = "0.1.11",
//                                          .installer_args = {"/D=C:\\Program Files\\Kavro"}});
//   auto update = checker->check();            // error, nullopt (up to date) or a newer release
//   checker->download_and_install(**update, …); // on success the process has ended
//
// Both calls block; run them off the asynchronous runtime's threads.
#pragma once

#include "common/error.hpp"
#include "platform/updater/installer.hpp"
#include "platform/updater/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::updater {

struct Update {
  std::string version;  // the offered version's text
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // base64 of the package's minisign signature file
};

struct CheckerOptions {
  std::string current_version{};              // the running version, semantic-version text
  std::vector<std::string> installer_args{};  // "/D=<folder of the executable>", or none
  // Arguments handed to the program the installer starts again; by default the
  // process's own (without the program path).
  std::optional<std::vector<std::string>> relaunch_args{};
  std::shared_ptr<InstallerLauncher> launcher{};          // by default system_launcher()
  std::optional<std::filesystem::path> package_folder{};  // by default the temporary folder
  TransferLimits limits{};
};

using ProgressFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using FinishedFn = std::function<void()>;

class Checker {
 public:
  // Tries the endpoints in order; the last failure when none answers.
  Result<std::optional<Update>> check() const;

  // Downloads the package, verifies it against the public key, writes the
  // installer to a temporary file and starts it, then ends the process with
  // exit status 0. Returns only on failure; nothing is written or started
  // unless the signature verifies.
  Result<void> download_and_install(const Update& update, const ProgressFn& on_chunk,
                                    const FinishedFn& on_finished) const;

 private:
  friend Result<Checker> make_checker(const UpdaterSettings&, CheckerOptions);
  Checker() = default;

  UpdaterSettings settings_;
  CheckerOptions options_;
  std::string user_agent_;
};

Result<Checker> make_checker(const UpdaterSettings& settings, CheckerOptions options);

}  // namespace kavro::updater
