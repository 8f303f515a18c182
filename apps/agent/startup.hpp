// The program's start-up: logging, the shared Agent, the shell's builder
// (the Agent as state, the updater plugin, the command dispatcher, the
// set-up step), the manifest on its own thread, then the window event loop.
#pragma once

#include "common/error.hpp"
#include "platform/app_handle.hpp"
#include "platform/updater/settings.hpp"

#include <atomic>
#include <memory>
#include <optional>

namespace kavro::agent {

// Does not return: the event loop runs until the process ends. Start-up
// failures end it with exit status 101 and their text on standard error.
[[noreturn]] void run();

// The set-up step, run once on the main thread after the main window exists:
// starts the updater with the handle and the Agent's busy flag. Never fails.
Result<void> setup(AppHandlePtr app, std::shared_ptr<const std::atomic<bool>> busy,
                   const std::optional<updater::UpdaterSettings>& settings);

}  // namespace kavro::agent
