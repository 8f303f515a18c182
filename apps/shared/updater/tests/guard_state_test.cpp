// GCC 12 reports std::optional members of the constant case tables below as
// maybe uninitialized at -O2; they are initialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "apps/shared/updater/guard_state.hpp"
#include "apps/shared/updater/clock.hpp"

#include "tests/update_server/isolated_environment.hpp"
#include "tests/update_server/tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <csignal>
#include <limits>
#include <vector>

namespace kavro::updater {
namespace {

using namespace kavro::update_test;
namespace fs = std::filesystem;

// Registers IsolatedEnvironment with GoogleTest before main runs; the static pointer only forces
// the call at start-up, and GoogleTest owns the object.
static auto* const isolated = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Collects write_guard_state's text in a fresh string, so expected texts can be built from
// records.
std::string written(const GuardState& s) {
  std::string out;
  write_guard_state(s, out);
  return out;
}

// The text must match byte for byte, and save_guard_state must make the missing folders a and b on
// its way to the file.
TEST(GuardStateFile, DefaultIsExactly70Bytes) {
  const std::string expected =
      "{\n  \"attempted_version\": null,\n  \"attempted_at\": 0,\n  \"failed_at\": 0\n}";
  EXPECT_EQ(expected.size(), 70u);
  EXPECT_EQ(written(GuardState{}), expected);

  TempDir folder;
  auto path = folder.path() / "a" / "b" / guard_state_file;
  save_guard_state(path, GuardState{});
  EXPECT_EQ(read_file(path), expected);
}

TEST(GuardStateFile, WritesValuesAndEscapes) {
  struct Case {
    GuardState state;
    std::string text;
  };
  const Case cases[] = {
      {{"0.2.0", 1700000000, -5},
       "{\n  \"attempted_version\": \"0.2.0\",\n  \"attempted_at\": 1700000000,\n  \"failed_at\": "
       "-5\n}"},
      {{std::string("q\"b\\s\b\t\n\f\r\x01\x1f\x7f \xc3\xa9/"), i64_min, i64_max},
       "{\n  \"attempted_version\": \"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9/\",\n"
       "  \"attempted_at\": -9223372036854775808,\n  \"failed_at\": 9223372036854775807\n}"},
      {{std::string("\0z", 2), 0, 0},
       "{\n  \"attempted_version\": \"\\u0000z\",\n  \"attempted_at\": 0,\n  \"failed_at\": 0\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.state), c.text);
    auto back = read_guard_state(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.state);
  }
}

TEST(GuardStateReader, FollowsTheRules) {
  struct Case {
    const char* json;
    std::optional<GuardState> state;  // nullopt: unreadable
  };
  // An empty optional marks input the reader must reject.
  const std::optional<GuardState> bad;
  // Unknown members are skipped with whatever they hold, even when repeated ("x" twice) or holding
  // a nested "failed_at", which does not count. Known members may come in any order, and absent
  // ones stay 0 or null. The array form is positional: a version (string or null), then the two
  // times, with missing ones defaulted, so [1] and ["v",null] fail. A byte-order mark, a comment,
  // invalid UTF-8 or a second value all fail.
  const Case cases[] = {
      {"{}", GuardState{}},
      {" \t\r\n{} \t\r\n", GuardState{}},
      {R"({"attempted_version":"v"})", GuardState{"v", 0, 0}},
      {R"({"failed_at":5,"attempted_at":3,"attempted_version":"x"})", GuardState{"x", 3, 5}},
      {R"({"attempted_version":null,"attempted_at":-7})", GuardState{std::nullopt, -7, 0}},
      {R"({"x":{"a":[1,{"failed_at":2}]},"failed_at":1,"y":null,"x":3})",
       GuardState{std::nullopt, 0, 1}},
      {R"({"attempted_at":9223372036854775807})", GuardState{std::nullopt, i64_max, 0}},
      {R"({"attempted_at":-9223372036854775808})", GuardState{std::nullopt, i64_min, 0}},
      {R"(["v",1,2])", GuardState{"v", 1, 2}},
      {R"([null,1])", GuardState{std::nullopt, 1, 0}},
      {"[]", GuardState{}},
      {R"(["v"])", GuardState{"v", 0, 0}},
      {R"({"failed_at":1,"failed_at":2})", bad},
      {R"({"attempted_version":"a","attempted_version":"a"})", bad},
      {R"({"attempted_at":1.0})", bad},
      {R"({"attempted_at":1e3})", bad},
      {R"({"attempted_at":null})", bad},
      {R"({"attempted_at":"5"})", bad},
      {R"({"attempted_at":9223372036854775808})", bad},
      {R"({"attempted_at":-9223372036854775809})", bad},
      {R"({"attempted_at":[1]})", bad},
      {R"({"attempted_version":5})", bad},
      {R"({"attempted_version":true})", bad},
      {R"({"attempted_version":{}})", bad},
      {R"(["v",1,2,3])", bad},
      {R"([1])", bad},
      {R"(["v",null])", bad},
      {R"("v")", bad},
      {"5", bad},
      {"null", bad},
      {"", bad},
      {"{} x", bad},
      {"{}{}", bad},
      {"{/*c*/}", bad},
      {R"({"attempted_version":"a)", bad},
      {"{\"attempted_version\":\"\xff\"}", bad},
      {"\xef\xbb\xbf{}", bad},
  };
  for (const auto& c : cases) {
    auto r = read_guard_state(c.json);
    // ASSERT stops at the first case whose success differs, so the value check runs only when both
    // sides hold a record.
    ASSERT_EQ(r.has_value(), c.state.has_value()) << c.json;
    if (r) {
      EXPECT_EQ(*r, *c.state) << c.json;
    }
  }
}

TEST(GuardStateFile, AnyProblemGivesTheDefault) {
  TempDir folder;
  auto path = folder.path() / guard_state_file;
  EXPECT_EQ(load_guard_state(path), GuardState{});  // missing

  for (const char* text : {"garbage", "{\"attempted_version\": \"0.2.0\", \"attempted_at\": 1.0}",
                           "{\"attempted_version\": \"0.2.0\"} trailing",
                           "{\n  \"attempted_version\": \"0.2.0\",\n  \"attempted_at\": 17"}) {
    write_file(path, text);
    EXPECT_EQ(load_guard_state(path), GuardState{}) << text;
  }

  // A 1 GB file is not read at all.
  write_file(path, "{\"attempted_version\": \"0.2.0\"}");
  // truncate grows the file to 1 GiB of zero bytes without writing them; the valid record at its
  // start must still be ignored.
  ASSERT_EQ(::truncate(path.c_str(), std::int64_t{1} << 30), 0);
  EXPECT_EQ(load_guard_state(path), GuardState{});

  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(load_guard_state(path), GuardState{});
}

TEST(GuardStateFile, UnknownMembersAreGoneAfterSaving) {
  TempDir folder;
  auto path = folder.path() / guard_state_file;
  write_file(path, R"({"extra": [1, 2], "attempted_version": "0.2.0", "attempted_at": 9})");
  auto state = load_guard_state(path);
  EXPECT_EQ(state, (GuardState{"0.2.0", 9, 0}));
  // Saving writes only the three known members, so "extra" is dropped while the values read stay.
  save_guard_state(path, state);
  EXPECT_EQ(
      read_file(path),
      "{\n  \"attempted_version\": \"0.2.0\",\n  \"attempted_at\": 9,\n  \"failed_at\": 0\n}");
}

// A save cut short (here by a file size limit, as a full disk would) keeps
// the last whole record; no half-written file, no temporary file left over.
TEST(GuardStateFile, ASaveCutShortKeepsTheLastRecord) {
  TempDir folder;
  auto path = folder.path() / guard_state_file;
  const GuardState before{"0.2.0", 1700000000, 1700000100};
  save_guard_state(path, before);

  // SIGXFSZ is ignored so that passing the size limit makes the write fail with an error instead
  // of killing the test process. Both the limit and the handler are put back right after the save.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 16 bytes is below the size of any record (the default alone is 70), so the new record cannot
  // be written whole.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  save_guard_state(path, GuardState{"0.3.0", 1700000200, 0});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(load_guard_state(path), before);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder.path())) files.push_back(entry.path());
  EXPECT_EQ(files, std::vector<fs::path>{path});
}

// "file" is a regular file, so "sub" cannot be made under it; the save must return quietly and
// leave that file's contents alone.
TEST(GuardStateFile, SavingWhereNoFolderCanBeMadeIsQuiet) {
  TempDir folder;
  write_file(folder.path() / "file", "x");
  auto path = folder.path() / "file" / "sub" / guard_state_file;
  save_guard_state(path, GuardState{"0.2.0", 1, 2});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(folder.path() / "file"), "x");
}

TEST(GuardStateFile, ALinkInPlaceOfTheFileIsNotFollowed) {
  TempDir folder;
  auto path = folder.path() / guard_state_file;
  auto victim = folder.path() / "victim.json";
  const std::string record = written({"0.2.0", 1700000000, 1700000000});
  write_file(victim, record);
  fs::create_symlink(victim, path);
  // The link reads as no record, although the file it points to holds a valid one.
  EXPECT_EQ(load_guard_state(path), GuardState{});
  // Saving replaces the link itself with a regular file; the record behind the link keeps its
  // bytes.
  save_guard_state(path, {"0.3.0", 5, 0});
  EXPECT_EQ(read_file(victim), record);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(load_guard_state(path), (GuardState{"0.3.0", 5, 0}));
}

// Runs `f` in a child process that has given up root's power to pass over
// permission bits, as an ordinary user has none (tests run as root). 0 when
// `f` returned true; 99 when the folder still let the child create a file,
// so that the case would not test what it says.
int as_ordinary_user(const fs::path& folder, const std::function<bool()>& f) {
  // Forks so that dropping capabilities touches only the child. The child ends with _exit, and any
  // checks made inside f are not reported to the parent, so callers return true and verify the
  // files here.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Version 3 of the capability interface uses two 32-bit words per set; capability cap sits in
    // word cap/32 at bit cap%32. Exit 98 reports a failed capget or capset.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(98);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(98);
    // If an O_EXCL create still succeeds, the folder lets this process create files and the case
    // would prove nothing, so the child exits 99.
    int probe = ::open((folder / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (probe >= 0) ::_exit(99);
    ::_exit(f() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder where the file may be written but nothing created (read-only for
// its owner here): saving falls back to rewriting the file in place.
TEST(GuardStateFile, SavedInPlaceWhereNoFileCanBeCreated) {
  const GuardState before{"0.2.0", 1700000000, 0};
  const GuardState after{"0.2.0", 1700000000, 1700000100};
  struct Case {
    const char* name;
    std::function<void(const fs::path& path)> arrange;
    GuardState expected;
  };
  // In each case the folder is made read-only and the save runs without root's override. The file
  // must then hold exactly the new record, with no other name left in the folder. Case two puts
  // 500 spaces after the old record, and the rewrite must cut them off.
  const Case cases[] = {
      {"the file in place", [&](const fs::path& path) { save_guard_state(path, before); }, after},
      // What is left past the new record is cut off.
      {"a longer file",
       [&](const fs::path& path) { write_file(path, written(before) + std::string(500, ' ')); },
       after},
  };
  for (const auto& c : cases) {
    TempDir root;
    auto folder = root.path() / "com.kavro.agent";
    fs::create_directory(folder);
    auto path = folder / guard_state_file;
    c.arrange(path);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    int status = as_ordinary_user(folder, [&] {
      save_guard_state(path, after);
      return true;
    });
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(status, 0) << c.name;
    EXPECT_EQ(read_file(path), written(c.expected)) << c.name;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<fs::path>{path}) << c.name;
  }

  // Nor is a link written through in place.
  TempDir root;
  auto folder = root.path() / "com.kavro.agent";
  fs::create_directory(folder);
  auto victim = root.path() / "victim.json";
  save_guard_state(victim, before);
  fs::create_symlink(victim, folder / guard_state_file);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  int status = as_ordinary_user(folder, [&] {
    save_guard_state(folder / guard_state_file, after);
    return true;
  });
  ::chmod(folder.c_str(), 0755);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(load_guard_state(victim), before);
}

// Running 0.1.11 at time 5000. With no attempted version, nothing changes. An equal version
// reports success and resets the record. A different version whose failed_at (50) is before
// attempted_at (100) gets failed_at = 5000 and the message. A failed_at at or after attempted_at
// counts as already recorded.
TEST(CheckOutcome, JudgesTheLastAttempt) {
  struct Case {
    const char* name;
    GuardState before;
    std::optional<std::string> message;
    GuardState after;
  };
  const std::int64_t now = 5000;
  const Case cases[] = {
      {"nothing attempted", {std::nullopt, 10, 20}, std::nullopt, {std::nullopt, 10, 20}},
      {"attempt took effect", {"0.1.11", 100, 50}, "update to 0.1.11 succeeded", GuardState{}},
      {"attempt did not take effect",
       {"0.2.0", 100, 50},
       "update to 0.2.0 did not take effect (still 0.1.11); waiting a day before trying again",
       {"0.2.0", 100, now}},
      {"failure already recorded", {"0.2.0", 100, 100}, std::nullopt, {"0.2.0", 100, 100}},
      {"failure recorded later", {"0.2.0", 100, 200}, std::nullopt, {"0.2.0", 100, 200}},
      {"only a version", {"0.2.0", 0, 0}, std::nullopt, {"0.2.0", 0, 0}},
  };
  for (const auto& c : cases) {
    auto s = c.before;
    EXPECT_EQ(check_outcome(s, "0.1.11", now), c.message) << c.name;
    EXPECT_EQ(s, c.after) << c.name;
  }
}

// 1700086400 in the message is F plus 86400. A failure blocks any version while now is within a
// day of failed_at on either side: F + 86399 and F - 3600 block, F + 86400 and F - 86400 do not. A
// failed_at of 0 means no failure. The same version as attempted_version is refused within a day
// of attempted_at, whatever failed_at holds.
TEST(SkipReason, OneDayRules) {
  const std::int64_t F = 1700000000;
  const std::string failed = "a recent update failed; not trying 0.2.0 until 1700086400";
  const std::string tried = "already tried 0.2.0; never installing the same version twice in a row";
  struct Case {
    const char* name;
    GuardState state;
    const char* offered;
    std::int64_t now;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"clean", {}, "0.2.0", F, std::nullopt},
      {"failure, a second short of a day", {"0.1.12", 1, F}, "0.2.0", F + 86399, failed},
      {"failure, a day later", {"0.1.12", 1, F}, "0.2.0", F + 86400, std::nullopt},
      // A clock set back: a failure up to a day ahead still blocks; one
      // further ahead blocks nothing (else a wrong clock could stop updates
      // for years).
      {"failure, clock set back an hour", {"0.1.12", 1, F}, "0.2.0", F - 3600, failed},
      {"failure, clock set back a day", {"0.1.12", 1, F}, "0.2.0", F - 86400, std::nullopt},
      {"failure, clock set back years", {"0.1.12", 1, F}, "0.2.0", F - 100000000, std::nullopt},
      {"failure at 0 blocks nothing", {std::nullopt, 0, 0}, "0.2.0", 10, std::nullopt},
      {"failure blocks any version", {"0.3.0", 1, F}, "0.2.0", F, failed},
      {"failure far in the future", {std::nullopt, 0, i64_max}, "0.2.0", F, std::nullopt},
      {"failure at the latest time, clock there",
       {std::nullopt, 0, i64_max},
       "0.2.0",
       i64_max,
       "a recent update failed; not trying 0.2.0 until 9223372036854862207"},
      {"same version within a day", {"0.2.0", F, 0}, "0.2.0", F + 86399, tried},
      {"same version a day later", {"0.2.0", F, 0}, "0.2.0", F + 86400, std::nullopt},
      {"same version ignores failed_at", {"0.2.0", F, F - 86400}, "0.2.0", F + 10, tried},
      {"other version within a day", {"0.2.0", F, 0}, "0.2.1", F + 10, std::nullopt},
      {"attempt at 0 is long ago", {"0.2.0", 0, 0}, "0.2.0", F, std::nullopt},
      {"attempt at the earliest time", {"0.2.0", i64_min, 0}, "0.2.0", 0, std::nullopt},
      {"attempt at the latest time", {"0.2.0", i64_max, 0}, "0.2.0", F, std::nullopt},
      {"same version, clock set back an hour", {"0.2.0", F, 0}, "0.2.0", F - 3600, tried},
      {"attempt at the earliest time, clock there",
       {"0.2.0", i64_min, 0},
       "0.2.0",
       i64_min + 5,
       tried},
  };
  // Distances are computed without wrapping. A failed_at at the int64 maximum, with now there,
  // blocks and prints 9223372036854775807 + 86400 in full. An attempted_at at the int64 minimum is
  // refused only when now is within a day of it.
  for (const auto& c : cases) {
    EXPECT_EQ(skip_reason(c.state, c.offered, c.now), c.message) << c.name;
  }
  // With a 60-second block, F + 60 is exactly one period later, so the bound is exclusive here
  // too.
  EXPECT_EQ(skip_reason({"0.2.0", F, 0}, "0.2.0", F + 60, 60), std::nullopt);  // shorter period
}

// unix_seconds drops the fraction (1999 ms gives 1) and gives 0 rather than a negative count
// before 1970. system_seconds reads the real clock, so only a lower bound is checked.
TEST(Clock, WholeSecondsAndZeroBefore1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch), 0);
  EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)), 1);
  EXPECT_EQ(unix_seconds(epoch + seconds(1700000000)), 1700000000);
  EXPECT_EQ(unix_seconds(epoch - milliseconds(1)), 0);
  EXPECT_EQ(unix_seconds(epoch - hours(24 * 365)), 0);
  auto now = system_seconds();
  EXPECT_GT(now, 1700000000);
}

}  // namespace
}  // namespace kavro::updater
