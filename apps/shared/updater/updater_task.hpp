// The updater task: judges the last install attempt at start, then checks
// for an update at once and again 21600 s after each pass ends; waits until
// no session is open, records the attempt and installs quietly.
#pragma once

#include "apps/shared/updater/clock.hpp"
#include "apps/shared/updater/guard_state.hpp"
#include "common/error.hpp"
#include "platform/app_handle.hpp"
#include "platform/updater/installer.hpp"
#include "platform/updater/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::updater {

// Read without a lock; set while the page has a remote session open.
using BusyFlag = std::shared_ptr<const std::atomic<bool>>;

struct UpdaterPeriods {
  std::chrono::steady_clock::duration between_checks = std::chrono::seconds(21600);
  std::chrono::steady_clock::duration idle_poll = std::chrono::seconds(20);
  std::int64_t install_block_seconds = ::kavro::updater::install_block_seconds;
};

// What production takes from the platform; tests replace it.
struct UpdaterOptions {
  UpdaterPeriods periods{};
  Clock clock = system_seconds;
  std::shared_ptr<InstallerLauncher> launcher{};            // default: system_launcher()
  std::optional<std::vector<std::string>> relaunch_args{};  // default: the process's own
  std::optional<std::filesystem::path> package_folder{};    // default: the temporary folder
  TransferLimits limits{};
};

// <roaming application data>/com.kavro.agent, else <temp>/com.kavro.agent.
// Every local user may write in the temporary folder, so the fallback is made
// owner-only, or refused (with the reason) when someone else could change it
// or it is a symbolic link. Either folder, should it vanish while the program
// runs, is made again owner-only by the update log and the guard state before
// their next write; what someone else puts in the fallback's place meanwhile
// is refused by the same rule (open_updater_folder).
Result<std::filesystem::path> updater_folder();

// Starts updater_task on the handle's executor and lets it run for the life
// of the process. Reports nothing; without a folder it can trust, it says so
// once on the standard log, which then is the only place of its lines.
void start_updater(AppHandlePtr app, BusyFlag busy, UpdaterSettings settings,
                   UpdaterOptions options = {});

// Never finishes on its own. Without a folder the lines go to the standard
// log only and the guard state is kept in memory only.
boost::asio::awaitable<void> updater_task(AppHandlePtr app,
                                          std::optional<std::filesystem::path> folder,
                                          BusyFlag busy, UpdaterSettings settings,
                                          UpdaterOptions options);

}  // namespace kavro::updater
