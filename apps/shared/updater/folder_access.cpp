/*
 * Opens the updater folder through `folders::open_private_folder`. When that fails, it warns once
 * on the standard log and suppresses repeats of the same rendered reason until an open succeeds
 * again. The mutex-guarded static holding the last warning is shared by all callers.
 */
#include "apps/shared/updater/folder_access.hpp"

#include "apps/shared/updater/update_log.hpp"
#include "common/log.hpp"

#include <mutex>
#include <string>

namespace kavro::updater {

void warn_untrusted_folder(const Error& why) {
  kavro::log::get(updater_log_target)
      ->warn(
          "updater: {}; keeping no update.log or update-state.json, updater lines go to the "
          "standard log only",
          why.render());
}

std::optional<folders::OpenFolder> open_updater_folder(const std::filesystem::path& folder) {
  // The last refusal said, so that a folder that stays refused is reported once.
  static std::mutex mutex;
  static std::string last_said;
  // The folder is opened before the lock is taken, so only the bookkeeping of the last warning is
  // serialised.
  auto opened = folders::open_private_folder(folder);
  std::lock_guard lock(mutex);
  if (opened) {
    last_said.clear();
    return std::move(*opened);
  }
  auto why = std::move(opened.error()).context("not using " + folder.string());
  if (auto text = why.render(); text != last_said) {
    last_said = std::move(text);
    warn_untrusted_folder(why);
  }
  return std::nullopt;
}

}  // namespace kavro::updater
