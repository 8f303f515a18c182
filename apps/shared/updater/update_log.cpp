#include "apps/shared/updater/update_log.hpp"

#include "common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kavro::updater {

void log_update(const std::filesystem::path& folder, std::string_view text, const Clock& clock) {
  kavro::log::get(updater_log_target)->info("updater: {}", text);

  auto path = folder / update_log_file;
  std::error_code ec;
  if (auto size = std::filesystem::file_size(path, ec); !ec && size > update_log_limit)
    std::filesystem::rename(path, folder / update_log_old_file, ec);
  std::filesystem::create_directories(folder, ec);

  // Opened per line, so other programs may read, move or delete it between lines.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = std::to_string(clock());
  line += '\t';
  line += text;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace kavro::updater
