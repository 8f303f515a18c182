/*
 * Loops over ::write until the whole buffer is written, because one call may write only part of
 * it.
 */
#include "common/file_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace kavro {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write that reports zero bytes would otherwise repeat forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kavro
