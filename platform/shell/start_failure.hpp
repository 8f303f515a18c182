// A failure to build the application or to start its event loop ends the
// program: one line on standard error, exit status 101. The shell uses it too,
// for a fatal platform error in the middle of start-up, where run() cannot
// return.
#pragma once

#include <string>
#include <string_view>

namespace kavro::shell {

inline constexpr int start_failure_status = 101;

// product_name + " failed to start: " + description
std::string start_failure_text(std::string_view product_name, std::string_view description);

[[noreturn]] void exit_start_failure(std::string_view product_name, std::string_view description);

// Ends the program the same way with `line` as it is.
[[noreturn]] void exit_with_line(std::string_view line);

}  // namespace kavro::shell
