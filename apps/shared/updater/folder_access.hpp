// The updater folder as update.log and update-state.json reach it: opened for
// each write, and trusted only as folders::open_private_folder allows.
#pragma once

#include "common/error.hpp"
#include "platform/folders/folders.hpp"

#include <filesystem>
#include <optional>

namespace kavro::updater {

// The folder, made again owner-only when it has gone. When it cannot be used
// (a link or another user's folder planted in the temporary folder, one that
// others may write to), nothing is to be written, and the standard log says
// why: once, until the folder has been usable again in between.
std::optional<folders::OpenFolder> open_updater_folder(const std::filesystem::path& folder);

// The standard log's warning for a folder the updater does not use; `why`
// names the folder and the reason.
void warn_untrusted_folder(const Error& why);

}  // namespace kavro::updater
