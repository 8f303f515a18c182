// The platform's well-known folders. On this Linux build the roaming
// application-data folder is $XDG_CONFIG_HOME (else ~/.config) and the local
// one $XDG_DATA_HOME (else ~/.local/share).
#pragma once

#include "common/error.hpp"

#include <filesystem>
#include <optional>

namespace kavro::folders {

inline constexpr const char* app_identifier = "com.kavro.agent";

std::optional<std::filesystem::path> roaming_app_data();
std::optional<std::filesystem::path> local_app_data();
std::filesystem::path temp_dir();
std::optional<std::filesystem::path> executable_path();

// <roaming>/com.kavro.agent, <local>/com.kavro.agent
std::optional<std::filesystem::path> app_config_dir();
std::optional<std::filesystem::path> app_local_data_dir();

// A folder that only this process's user may change, for files kept in a
// place every local user can write to (the temporary folder): created with
// mode 0700 when missing; an existing one only when it is a real folder (not
// a symbolic link) owned by this user that nobody else may write to. The
// error says why not ("it belongs to another user").
Result<void> make_private_folder(const std::filesystem::path& path);

// For a folder that may vanish while the program runs (a cleaner of the
// temporary folder): one that is there is left as it is; a missing one is
// made again through make_private_folder, after its parents. Nothing else
// creates it, so it never comes back with the default mode.
Result<void> restore_private_folder(const std::filesystem::path& path);

}  // namespace kavro::folders
