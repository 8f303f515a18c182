// Where the page lives: the shell serves it under a secure scheme of its own,
// so its origin is kavro://localhost and nothing else shares it.
#pragma once

#include <string_view>

namespace kavro::shell {

inline constexpr std::string_view page_scheme = "kavro";
inline constexpr std::string_view page_host = "localhost";
inline constexpr std::string_view page_origin = "kavro://localhost";

// The shell's local IPC origin, named in the policy's connect-src beside ipc:.
inline constexpr std::string_view ipc_origin = "http://ipc.localhost";

}  // namespace kavro::shell
