// The platform's well-known folders. On this Linux build the roaming
// application-data folder is $XDG_CONFIG_HOME (else ~/.config) and the local
// one $XDG_DATA_HOME (else ~/.local/share).
#pragma once

#include "common/error.hpp"

#include <filesystem>
#include <optional>
#include <utility>

namespace kavro::folders {

inline constexpr const char* app_identifier = "com.kavro.agent";

std::optional<std::filesystem::path> roaming_app_data();
std::optional<std::filesystem::path> local_app_data();
std::filesystem::path temp_dir();
std::optional<std::filesystem::path> executable_path();

// <roaming>/com.kavro.agent, <local>/com.kavro.agent
std::optional<std::filesystem::path> app_config_dir();
std::optional<std::filesystem::path> app_local_data_dir();

// A folder that only this process's user may change, for files kept in a
// place every local user can write to (the temporary folder): created with
// mode 0700 when missing; an existing one only when it is a real folder (not
// a symbolic link) owned by this user that nobody else may write to. The
// error says why not ("it belongs to another user").
Result<void> make_private_folder(const std::filesystem::path& path);

// An open folder, closed with the object; files in it are reached by name
// through fd() (openat and the like), never by a path that could be swapped.
class OpenFolder {
 public:
  explicit OpenFolder(int fd) : fd_(fd) {}
  ~OpenFolder();
  OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFolder& operator=(OpenFolder&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// For a folder that may vanish while the program runs (a cleaner of the
// temporary folder), opened for each use: a missing one is made again,
// owner-only, after its missing parents, which get the usual permissions (as
// the umask leaves them). Where every user may put something at its path
// (its parent is writable by all, as the temporary folder is), whatever
// stands there is taken only under make_private_folder's rule, checked on the
// opened folder itself: a symbolic link, another user's folder or one that
// others may write to is refused, and the error says why. Elsewhere the
// folder belongs to the user's own tree and is taken as it stands.
Result<OpenFolder> open_private_folder(const std::filesystem::path& path);

}  // namespace kavro::folders
