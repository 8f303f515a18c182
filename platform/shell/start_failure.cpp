#include "platform/shell/start_failure.hpp"

#include <cstdio>
#include <cstdlib>

namespace kavro::shell {

std::string start_failure_text(std::string_view product_name, std::string_view description) {
  return std::string(product_name) + " failed to start: " + std::string(description);
}

void exit_start_failure(std::string_view product_name, std::string_view description) {
  exit_with_line(start_failure_text(product_name, description));
}

void exit_with_line(std::string_view line) {
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // Threads of the platform may still run; nothing of ours needs tearing down.
  std::_Exit(start_failure_status);
}

}  // namespace kavro::shell
