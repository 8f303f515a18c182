#include "platform/folders/folders.hpp"

#include <cstdlib>
#include <system_error>

namespace kavro::folders {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> xdg(const char* variable, const char* home_relative) {
  if (const char* v = std::getenv(variable); v && *v == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home) / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> local_app_data() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> app_config_dir() {
  auto base = roaming_app_data();
  if (!base) return std::nullopt;
  return *base / app_identifier;
}

std::optional<std::filesystem::path> app_local_data_dir() {
  auto base = local_app_data();
  if (!base) return std::nullopt;
  return *base / app_identifier;
}

}  // namespace kavro::folders
