// Page permissions for the shell's built-in commands.
//
// Each command group offers, for each of its commands, one permission that
// allows it ("allow-set-fullscreen") and one that denies it, plus named sets of
// permissions ("default"). A capability lists permissions by "<group>:<name>"
// and says for which windows and origins they hold. Resolving it (at build
// time) gives the table that is checked at every built-in call. The program's
// own commands never pass through here.
#pragma once

#include "common/error.hpp"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::shell {

struct CommandGroup {
  std::string name;                   // "window"
  std::vector<std::string> commands;  // "set_fullscreen", ...
  // Permission sets by name; members are permission names of this group or
  // "<group>:<name>" references to another group's.
  std::map<std::string, std::vector<std::string>> sets;
};

struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;                     // the page's own content
  std::vector<std::string> windows;      // window label patterns
  std::vector<std::string> webviews;     // web-view label patterns
  std::vector<std::string> permissions;  // "<group>:<permission or set>"
};

struct Grant {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// Command keys are "<group>|<command>" ("window|set_fullscreen").
struct PermissionTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  bool app_has_own_list = false;
};

std::string command_key(std::string_view group, std::string_view command);

// "set_fullscreen" -> "allow-set-fullscreen" / "deny-set-fullscreen".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

Result<CommandGroup> command_group_from_json(std::string_view text);
Result<Capability> capability_from_json(std::string_view text);

// Expands every listed permission (sets recursively); each command gains one
// grant per permission that allows it, duplicates kept.
Result<PermissionTable> resolve_capability(std::span<const CommandGroup> groups,
                                           const Capability& capability);

// Window and web-view label patterns: letters, digits, '-', '_', '/', ':'
// and the wildcards '*' and '?'.
bool valid_label_pattern(std::string_view pattern);
bool label_matches(std::string_view pattern, std::string_view label);
// Fails when a pattern in the table is not valid.
Result<void> check_table(const PermissionTable& table);

// Whether a call of `key` from the page in window `window` is carried out.
bool allows(const PermissionTable& table, std::string_view key, std::string_view window,
            bool local_origin);

// The page's rejection text for a refused built-in command.
std::string refusal_text(std::string_view key);

}  // namespace kavro::shell
