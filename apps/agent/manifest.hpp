// The application manifest: the program's fixed description that the shell
// needs before it opens a window. Every value is fixed when the program is
// built.
#pragma once

#include "common/error.hpp"
#include "platform/shell/context.hpp"

#include <string>
#include <string_view>

namespace kavro::agent {

inline constexpr std::string_view product_name = "Kavro Agent";
inline constexpr std::string_view version_text = "0.1.11";
inline constexpr std::string_view identifier = "com.kavro.agent";
inline constexpr std::string_view description =
    "Kavro Agent: the IT technician's console for viewing and controlling a user's computer";
inline constexpr std::string_view package_name = "kavro-agent";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view frontend_dist = "ui";

// The page's content-security policy: six directives, the last naming the
// shell's IPC origin.
std::string content_security_policy();

// "1.2.3" -> its three numbers; fails for anything that is not MAJOR.MINOR.PATCH.
Result<shell::Version> parse_version(std::string_view text);

// The whole context over the asset record that run() forms. Fails only when
// a fixed value is malformed.
Result<shell::Context> generate_context(const shell::AssetRecord& assets);

}  // namespace kavro::agent
