#include "apps/shared/updater/update_log.hpp"

#include "common/log.hpp"
#include "tests/update_server/isolated_environment.hpp"
#include "tests/update_server/tools.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace kavro::updater {
namespace {

using namespace kavro::update_test;
namespace fs = std::filesystem;

static auto* const isolated = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

// Captures the standard log for one test.
class StandardLog {
 public:
  explicit StandardLog(std::optional<std::string> filter = std::nullopt) {
    kavro::log::Options options;
    options.filter = std::move(filter);
    kavro::log::init(options, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  ~StandardLog() { kavro::log::init({}); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

Clock fixed(std::int64_t t) {
  return [t] { return t; };
}

TEST(UpdateLog, FirstLineCreatesFolderAndFile) {
  TempDir root;
  auto folder = root.path() / "config" / "com.kavro.agent";
  log_update(folder, "started, version 0.1.11", fixed(1700000000));
  EXPECT_EQ(read_file(folder / "update.log"), "1700000000\tstarted, version 0.1.11\n");
  log_update(folder, "up to date (0.1.11)", fixed(1700000001));
  EXPECT_EQ(read_file(folder / "update.log"),
            "1700000000\tstarted, version 0.1.11\n1700000001\tup to date (0.1.11)\n");
  EXPECT_FALSE(fs::exists(folder / "update.log.old"));
}

TEST(UpdateLog, RotatesOnlyPastTheLimit) {
  struct Case {
    std::size_t size;
    bool rotated;
  };
  for (auto c :
       {Case{262143, false}, Case{262144, false}, Case{262145, true}, Case{400000, true}}) {
    TempDir folder;
    std::string existing(c.size, 'x');
    write_file(folder.path() / "update.log", existing);
    write_file(folder.path() / "update.log.old", "older generation\n");
    log_update(folder.path(), "next", fixed(7));
    if (c.rotated) {
      EXPECT_EQ(read_file(folder.path() / "update.log.old"), existing) << c.size;
      EXPECT_EQ(read_file(folder.path() / "update.log"), "7\tnext\n") << c.size;
    } else {
      EXPECT_EQ(read_file(folder.path() / "update.log.old"), "older generation\n") << c.size;
      EXPECT_EQ(read_file(folder.path() / "update.log"), existing + "7\tnext\n") << c.size;
    }
  }
}

TEST(UpdateLog, WritesTextUnchanged) {
  struct Case {
    std::int64_t time;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {0, "before 1970", "0\tbefore 1970\n"},
      {-5, "negative", "-5\tnegative\n"},
      {12, "update check failed: first\nsecond\n\tthird",
       "12\tupdate check failed: first\nsecond\n\tthird\n"},
      {13, "\"quoted\" \\ caf\xc3\xa9 {}", "13\t\"quoted\" \\ caf\xc3\xa9 {}\n"},
      {14, "", "14\t\n"},
  };
  for (const auto& c : cases) {
    TempDir folder;
    log_update(folder.path(), c.text, fixed(c.time));
    EXPECT_EQ(read_file(folder.path() / "update.log"), c.line);
  }
}

TEST(UpdateLog, EveryLineAlsoGoesToTheStandardLog) {
  TempDir folder;
  StandardLog log;
  log_update(folder.path(), "up to date (0.1.11) {}", fixed(1));
  EXPECT_NE(log.text().find(" INFO kavro_agent_lib::updater: updater: up to date (0.1.11) {}\n"),
            std::string::npos)
      << log.text();
}

TEST(UpdateLog, FilteredStandardLogStillWritesTheFile) {
  TempDir folder;
  StandardLog log("kavro_agent_lib=warn");
  log_update(folder.path(), "quiet line", fixed(3));
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(read_file(folder.path() / "update.log"), "3\tquiet line\n");
}

TEST(UpdateLog, FolderThatCannotBeMadeLosesOnlyTheFileLine) {
  TempDir root;
  write_file(root.path() / "blocker", "not a folder");
  StandardLog log;
  log_update(root.path() / "blocker" / "com.kavro.agent", "installing 0.2.0 silently", fixed(1));
  EXPECT_NE(log.text().find("updater: installing 0.2.0 silently"), std::string::npos);
  EXPECT_EQ(read_file(root.path() / "blocker"), "not a folder");
}

TEST(UpdateLog, RenameFailureKeepsAppending) {
  TempDir folder;
  std::string existing(262145, 'x');
  write_file(folder.path() / "update.log", existing);
  fs::create_directory(folder.path() / "update.log.old");  // a folder cannot be replaced
  write_file(folder.path() / "update.log.old" / "keep", "k");
  log_update(folder.path(), "line", fixed(9));
  EXPECT_EQ(read_file(folder.path() / "update.log"), existing + "9\tline\n");
}

}  // namespace
}  // namespace kavro::updater
