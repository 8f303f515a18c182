#include "platform/shell/start_failure.hpp"

#include <cstdio>
#include <cstdlib>

namespace kavro::shell {

std::string start_failure_text(std::string_view product_name, std::string_view description) {
  return std::string(product_name) + " failed to start: " + std::string(description);
}

void exit_start_failure(std::string_view product_name, std::string_view description) {
  std::fflush(stdout);
  auto line = start_failure_text(product_name, description) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Threads of the platform may still run; nothing of ours needs tearing down.
  std::_Exit(start_failure_status);
}

}  // namespace kavro::shell
