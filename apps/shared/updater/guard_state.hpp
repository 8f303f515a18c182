// The updater's record of its last install attempt, kept in
// update-state.json, and the two rules that read it.
//
//   {
//     "attempted_version": null,
//     "attempted_at": 0,
//     "failed_at": 0
//   }
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::updater {

inline constexpr const char* guard_state_file = "update-state.json";
inline constexpr const char* guard_state_expecting = "struct GuardState";
// Nothing is installed this long after a failure, nor the same version again
// this long after it was tried.
inline constexpr std::int64_t install_block_seconds = 86400;

struct GuardState {
  std::optional<std::string> attempted_version{};
  std::int64_t attempted_at = 0;
  std::int64_t failed_at = 0;

  friend bool operator==(const GuardState&, const GuardState&) = default;
};

// Never fails: a missing, unreadable or malformed file gives the default state.
GuardState load_guard_state(const std::filesystem::path& path);
// Makes a missing folder again owner-only, writes nothing into one that
// cannot be trusted (open_updater_folder), and replaces the file with the
// whole record; failures are ignored (the old record then stays as it was).
// Where no file may be created in the folder, the existing file is rewritten
// in place. The file is never reached through a symbolic link.
void save_guard_state(const std::filesystem::path& path, const GuardState& state);

// One JSON object (or an array of at most three members in order), then only
// white space. Duplicate known members, wrong types, numbers that are not
// signed 64-bit integers: an error.
Result<GuardState> read_guard_state(std::string_view json);
// The file's exact text: indented by two spaces, no final line feed.
void write_guard_state(const GuardState& state, std::string& out);

// The start-up verdict on the last attempt; may clear the record (success) or
// set `failed_at` (the attempt did not take effect).
std::optional<std::string> check_outcome(GuardState& state, std::string_view running_version,
                                         std::int64_t now);

// Why an offered version must not be installed now, if it must not.
std::optional<std::string> skip_reason(const GuardState& state, std::string_view offered_version,
                                       std::int64_t now,
                                       std::int64_t block_seconds = install_block_seconds);

}  // namespace kavro::updater
