// Qt's own messages go through the program's standard log and its filter,
// under the target "qt". A fatal message while the application is being
// built ends the program with exit status 101 and the start-up failure text.
#pragma once

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace kavro::shell {

// The shell's own messages, under the target "kavro_shell".
std::shared_ptr<spdlog::logger> shell_log();

void install_qt_log(std::string product_name);
// From here on a fatal message is no longer a start-up failure.
void qt_log_started();

}  // namespace kavro::shell
