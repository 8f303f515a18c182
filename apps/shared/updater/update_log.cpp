#include "apps/shared/updater/update_log.hpp"

#include "apps/shared/updater/folder_access.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kavro::updater {

void log_update_event(std::string_view text) {
  kavro::log::get(updater_log_target)->info("updater: {}", text);
}

void log_update(const std::filesystem::path& folder, std::string_view text, const Clock& clock) {
  log_update_event(text);

  // Opened once per line; every name in it is then reached through this
  // descriptor, never by a path that could be swapped in between.
  auto dir = open_updater_folder(folder);
  if (!dir) return;
  // A symbolic link in place of the log is measured, moved and refused as
  // itself: whatever it points at is never written.
  struct stat st {};
  if (::fstatat(dir->fd(), update_log_file, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<std::uintmax_t>(st.st_size) > update_log_limit)
    ::renameat(dir->fd(), update_log_file, dir->fd(), update_log_old_file);

  // Opened per line, so other programs may read, move or delete it between
  // lines. O_NONBLOCK: a FIFO put in its place fails instead of blocking.
  int fd = ::openat(dir->fd(), update_log_file,
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return;
  std::string line = std::to_string(clock());
  line += '\t';
  line += text;
  line += '\n';
  write_all(fd, line);
  ::close(fd);
}

}  // namespace kavro::updater
