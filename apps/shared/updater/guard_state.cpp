#include "apps/shared/updater/guard_state.hpp"

#include "apps/shared/updater/folder_access.hpp"
#include "common/file_io.hpp"
#include "net/json_text_reader.hpp"
#include "net/msg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>

namespace kavro::updater {
namespace {

// A real state file is under 200 bytes; anything past this is not one.
constexpr std::size_t max_file_size = 1 << 20;

// |now − since| < period, without the subtraction overflowing. A stamp more
// than a period ahead of the clock means the clock was set back (or the file
// came from elsewhere): it must not block updates until that far-off time.
bool within(std::int64_t now, std::int64_t since, std::int64_t period) {
  auto distance = now >= since
                      ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(since)
                      : static_cast<std::uint64_t>(since) - static_cast<std::uint64_t>(now);
  return distance < static_cast<std::uint64_t>(period);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) <= max_file_size) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      auto n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file that shrank while being read is cut short; one that grew is not
    // read past its size at open, and then fails to parse as a whole record.
    if (got == text.size()) out = std::move(text);
  }
  ::close(fd);
  return out;
}

// The existing file only, never through a symbolic link; what is left past
// the new record is cut off afterwards.
bool write_in_place(int folder, const char* name, std::string_view data) {
  int fd = ::openat(folder, name, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && write_all(fd, data) &&
                 ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
  return ::close(fd) == 0 && written;
}

// A new file `name` + "." + six random letters in the folder, created
// exclusively and never through a link: its descriptor and its name.
std::optional<std::pair<int, std::string>> create_exclusive(int folder, const std::string& name) {
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = name + ".";
    for (int i = 0; i < 6; ++i) temp += letters[random() % (sizeof letters - 1)];
    int fd = ::openat(folder, temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) return std::pair{fd, std::move(temp)};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<GuardState> read_guard_state(std::string_view json) {
  static constexpr std::string_view members[] = {"attempted_version", "attempted_at", "failed_at"};
  static constexpr net::RecordShape shape{
      .type_text = guard_state_expecting,
      .length_text = "struct GuardState with 3 elements",
      .members = members,
  };
  net::JsonTextReader in(json);
  GuardState state;
  auto member = [&](std::size_t index) {
    switch (index) {
      case 0:
        return in.read_optional_string(state.attempted_version);
      case 1:
        return in.read_i64(state.attempted_at);
      default:
        return in.read_i64(state.failed_at);
    }
  };
  if (!net::read_record(in, shape, member) || !in.finish()) return Error(in.error().message);
  return state;
}

void write_guard_state(const GuardState& state, std::string& out) {
  out += "{\n  \"attempted_version\": ";
  if (state.attempted_version)
    net::write_string(*state.attempted_version, out);
  else
    out += "null";
  out += ",\n  \"attempted_at\": " + std::to_string(state.attempted_at);
  out += ",\n  \"failed_at\": " + std::to_string(state.failed_at);
  out += "\n}";
}

GuardState load_guard_state(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (!text) return {};
  auto state = read_guard_state(*text);
  return state ? *state : GuardState{};
}

void save_guard_state(const std::filesystem::path& path, const GuardState& state) {
  auto dir = open_updater_folder(path.parent_path());
  if (!dir) return;
  std::string buffer;
  buffer.reserve(128);
  write_guard_state(state, buffer);
  // A new file renamed over the old one: a write cut short leaves the last
  // whole record in place instead of a broken file that reads as the default.
  // The new file is created exclusively (never through a link or over what is
  // there), and a rename replaces a link, not its target.
  const std::string name = path.filename().string();
  auto temp = create_exclusive(dir->fd(), name);
  if (!temp) {
    // A folder where the file may be written but no file created: in place.
    write_in_place(dir->fd(), name.c_str(), buffer);
    return;
  }
  const auto& [fd, temp_name] = *temp;
  bool written = write_all(fd, buffer);
  written = ::fchmod(fd, 0644) == 0 && written && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (!written || ::renameat(dir->fd(), temp_name.c_str(), dir->fd(), name.c_str()) != 0)
    ::unlinkat(dir->fd(), temp_name.c_str(), 0);
}

std::optional<std::string> check_outcome(GuardState& state, std::string_view running_version,
                                         std::int64_t now) {
  if (!state.attempted_version) return std::nullopt;
  auto v = *state.attempted_version;
  if (v == running_version) {
    state = GuardState{};
    return "update to " + v + " succeeded";
  }
  if (state.failed_at < state.attempted_at) {
    state.failed_at = now;
    return "update to " + v + " did not take effect (still " + std::string(running_version) +
           "); waiting a day before trying again";
  }
  return std::nullopt;
}

std::optional<std::string> skip_reason(const GuardState& state, std::string_view offered_version,
                                       std::int64_t now, std::int64_t block_seconds) {
  std::string v(offered_version);
  if (state.failed_at > 0 && within(now, state.failed_at, block_seconds)) {
    // failed_at > 0, so the sum fits in an unsigned 64-bit number.
    auto until =
        static_cast<std::uint64_t>(state.failed_at) + static_cast<std::uint64_t>(block_seconds);
    return "a recent update failed; not trying " + v + " until " + std::to_string(until);
  }
  if (state.attempted_version == offered_version && within(now, state.attempted_at, block_seconds))
    return "already tried " + v + "; never installing the same version twice in a row";
  return std::nullopt;
}

}  // namespace kavro::updater
