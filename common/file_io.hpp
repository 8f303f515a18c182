// Small POSIX file helpers shared by the updater's files.
#pragma once

#include <string_view>

namespace kavro {

// Writes all of `data` to `fd`, again after an interrupted call. False on a
// failure, with errno saying why (EIO when the system wrote nothing).
bool write_all(int fd, std::string_view data);

}  // namespace kavro
