#include "apps/shared/updater/guard_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

namespace kavro::updater {
namespace {

// A real state file is under 200 bytes; anything past this is not one.
constexpr std::size_t max_file_size = 1 << 20;

using Json = nlohmann::json;

// Reads the record straight from the parser's events, which lets it see
// duplicate members and integer kinds that a value tree would hide.
class GuardStateReader final : public nlohmann::json_sax<Json> {
 public:
  GuardState state;
  std::string error;

  bool null() override { return scalar(Kind::null_value); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return scalar(Kind::other);
    return integer(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  bool string(string_t& v) override {
    text_ = &v;
    return scalar(Kind::text);
  }
  bool binary(binary_t&) override { return scalar(Kind::other); }

  bool start_object(std::size_t) override { return open(Top::object); }
  bool start_array(std::size_t) override { return open(Top::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;  // inside an ignored member
    static constexpr std::array<std::string_view, 3> names{"attempted_version", "attempted_at",
                                                           "failed_at"};
    slot_ = Slot::ignored;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (name != names[i]) continue;
      if (seen_[i]) return fail("duplicate field `" + name + "`");
      seen_[i] = true;
      slot_ = static_cast<Slot>(i);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  enum class Top { none, object, array };
  enum class Slot { version, attempted_at, failed_at, ignored };
  enum class Kind { null_value, text, integer, other };

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // The slot that a value directly inside the top container fills.
  bool next_slot() {
    if (top_ == Top::object) return true;  // set by key()
    if (index_ >= 3) return fail("invalid length 4, expected struct GuardState with 3 elements");
    slot_ = static_cast<Slot>(index_++);
    return true;
  }

  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      if (!next_slot()) return false;
      if (slot_ != Slot::ignored) return fail("invalid type: expected a string or an integer");
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool integer(std::int64_t v) {
    integer_ = v;
    return scalar(Kind::integer);
  }

  bool scalar(Kind kind) {
    if (depth_ == 0) return fail(std::string("invalid type, expected ") + guard_state_expecting);
    if (depth_ > 1) return true;
    if (!next_slot()) return false;
    switch (slot_) {
      case Slot::version:
        if (kind == Kind::null_value)
          state.attempted_version.reset();
        else if (kind == Kind::text)
          state.attempted_version = *text_;
        else
          return fail("invalid type for `attempted_version`, expected a string");
        return true;
      case Slot::attempted_at:
      case Slot::failed_at:
        if (kind != Kind::integer) return fail("invalid type, expected i64");
        (slot_ == Slot::attempted_at ? state.attempted_at : state.failed_at) = integer_;
        return true;
      case Slot::ignored:
        return true;
    }
    return true;
  }

  Top top_ = Top::none;
  int depth_ = 0;
  Slot slot_ = Slot::ignored;
  std::array<bool, 3> seen_{};
  std::size_t index_ = 0;
  std::int64_t integer_ = 0;
  string_t* text_ = nullptr;
};

void append_json_string(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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

}  // namespace

Result<GuardState> read_guard_state(std::string_view json) {
  // The parser would skip a byte-order mark; only white space may lead.
  if (json.starts_with("\xEF\xBB\xBF")) return Error("expected value at line 1 column 1");
  GuardStateReader reader;
  bool ok = Json::sax_parse(json, &reader, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return Error(reader.error.empty() ? "unreadable guard state" : reader.error);
  return reader.state;
}

void write_guard_state(const GuardState& state, std::string& out) {
  out += "{\n  \"attempted_version\": ";
  if (state.attempted_version)
    append_json_string(*state.attempted_version, out);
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
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::string buffer;
  buffer.reserve(128);
  write_guard_state(state, buffer);
  // A new file renamed over the old one: a write cut short leaves the last
  // whole record in place instead of a broken file that reads as the default.
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return;
  bool written = true;
  for (std::size_t done = 0; written && done < buffer.size();) {
    auto n = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  written = ::fchmod(fd, 0644) == 0 && written && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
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
