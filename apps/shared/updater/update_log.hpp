// The updater's own log: every line goes to the standard log (target
// kavro_agent_lib::updater, "updater: " + text) and to update.log in the
// updater folder as "<seconds since 1970>\t<text>\n". A file grown past
// 262144 bytes becomes update.log.old before the next line.
#pragma once

#include "apps/shared/updater/clock.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kavro::updater {

inline constexpr const char* update_log_file = "update.log";
inline constexpr const char* update_log_old_file = "update.log.old";
inline constexpr const char* updater_log_target = "kavro_agent_lib::updater";
inline constexpr std::uintmax_t update_log_limit = 262144;

// Reports nothing: a line that cannot be written to the file is lost there.
// The file is never reached through a symbolic link. A folder that has gone
// is made again owner-only, and one that cannot be trusted gets nothing
// (open_updater_folder).
void log_update(const std::filesystem::path& folder, std::string_view text,
                const Clock& clock = system_seconds);

// The standard-log half of log_update alone, for when no folder can be trusted
// with the file.
void log_update_event(std::string_view text);

}  // namespace kavro::updater
