/*
 * Resolves the XDG-based config and data folders, the temporary folder and the running executable,
 * and creates folders that only the effective user may change. make_private_folder and
 * open_private_folder judge what stands at the path by the same rule in check_private. The opener
 * also returns a descriptor, so later file access goes through the folder that was checked. Errors
 * carry the errno text through system_reason, which must run before any other call can overwrite
 * errno.
 */
#include "platform/folders/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace kavro::folders {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> xdg(const char* variable, const char* home_relative) {
  // Example: XDG_CONFIG_HOME="config" or "" fails the leading '/' test, so HOME="/h" gives
  // "/h/.config".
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
  // "/tmp" is used only when the standard call reports an error.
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

namespace {

std::string system_reason(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// make_private_folder's rule, on what stands at the path (never followed).
Result<void> check_private(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Error("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Error("it is not a folder");
  if (st.st_uid != ::geteuid()) return Error("it belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Error("other users may write to it");
  return {};
}

bool writable_by_all(const std::filesystem::path& folder) {
  struct stat st {};
  // stat follows links, so the parent is judged by what it points at; a parent that cannot be
  // examined counts as not shared.
  return ::stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWOTH);
}

}  // namespace

Result<void> make_private_folder(const std::filesystem::path& path) {
  // EEXIST is let through so that an existing entry of any kind reaches the lstat check below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(system_reason("it cannot be made"));
  // lstat: a symbolic link is judged as itself, never by what it points at.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error(system_reason("it cannot be examined"));
  return check_private(st);
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenFolder> open_private_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error("its parent cannot be made: " + ec.message());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(system_reason("it cannot be made"));
  // The checks apply only when the parent is writable by all, as the temporary folder (01777) is;
  // elsewhere the folder is opened with links followed.
  const bool shared = writable_by_all(path.parent_path());
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0));
  if (fd < 0) {
    // Saved because lstat below may overwrite errno, and system_reason reads it.
    const int open_errno = errno;
    struct stat st {};
    // When O_NOFOLLOW refused a link, lstat lets the error give the reason ("it is a symbolic
    // link") instead of a bare open failure.
    if (shared && ::lstat(path.c_str(), &st) == 0)
      if (auto ok = check_private(st); !ok) return ok.error();
    errno = open_errno;
    return Error(system_reason("it cannot be opened"));
  }
  OpenFolder folder(fd);
  if (!shared) return folder;
  // Judged as opened: a folder swapped in after the look is what is checked.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(system_reason("it cannot be examined"));
  if (auto ok = check_private(st); !ok) return ok.error();
  return folder;
}

}  // namespace kavro::folders
