// The platform's well-known folders. On this Linux build the roaming
// application-data folder is $XDG_CONFIG_HOME (else ~/.config) and the local
// one $XDG_DATA_HOME (else ~/.local/share).
#pragma once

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

}  // namespace kavro::folders
