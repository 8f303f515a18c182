#include "platform/folders/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

std::optional<std::filesystem::path> roaming_app_data() {
  return xdg("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data() {
  return xdg("XDG_DATA_HOME", ".local/share");
}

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

Result<void> make_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(std::string("it cannot be made: ") + std::strerror(errno));
  // lstat: a symbolic link is judged as itself, never by what it points at.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Error(std::string("it cannot be examined: ") + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return Error("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Error("it is not a folder");
  if (st.st_uid != ::geteuid()) return Error("it belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Error("other users may write to it");
  return {};
}

Result<void> restore_private_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Error(std::string("it cannot be examined: ") + std::strerror(errno));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error("its parent cannot be made: " + ec.message());
  return make_private_folder(path);
}

}  // namespace kavro::folders
