// GCC 12 reports std::optional members of the constant case tables below as
// maybe uninitialized at -O2; they are initialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "apps/shared/updater/guard_state.hpp"
#include "apps/shared/updater/clock.hpp"

#include "tests/update_server/isolated_environment.hpp"
#include "tests/update_server/tools.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <limits>
#include <vector>

namespace kavro::updater {
namespace {

using namespace kavro::update_test;
namespace fs = std::filesystem;

static auto* const isolated = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

std::string written(const GuardState& s) {
  std::string out;
  write_guard_state(s, out);
  return out;
}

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
  const std::optional<GuardState> bad;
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

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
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

TEST(GuardStateFile, SavingWhereNoFolderCanBeMadeIsQuiet) {
  TempDir folder;
  write_file(folder.path() / "file", "x");
  auto path = folder.path() / "file" / "sub" / guard_state_file;
  save_guard_state(path, GuardState{"0.2.0", 1, 2});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(folder.path() / "file"), "x");
}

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
  for (const auto& c : cases) {
    EXPECT_EQ(skip_reason(c.state, c.offered, c.now), c.message) << c.name;
  }
  EXPECT_EQ(skip_reason({"0.2.0", F, 0}, "0.2.0", F + 60, 60), std::nullopt);  // shorter period
}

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
