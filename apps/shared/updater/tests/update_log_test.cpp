/*
 * Tests log_update, which appends the clock's seconds, a tab and the text as one line of
 * update.log in a given folder, and mirrors each line to the standard log. The folder is made
 * owner-only when missing, and refused when it is a link or belongs to another user;
 * save_guard_state is held to the same folder rules here. A log over 262144 bytes is moved to
 * update.log.old before the new line is written. Links inside the folder are never written
 * through. A fixed clock makes every expected line exact.
 */
#include "apps/shared/updater/update_log.hpp"
#include "apps/shared/updater/guard_state.hpp"

#include "tests/update_server/isolated_environment.hpp"
#include "tests/update_server/standard_log.hpp"
#include "tests/update_server/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::updater {
namespace {

using namespace kavro::update_test;
namespace fs = std::filesystem;

static auto* const isolated = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

// A Clock that always returns t, so each line has a known time stamp.
Clock fixed(std::int64_t t) {
  return [t] { return t; };
}

// The config/com.kavro.agent path does not exist yet. The second call must append to the same
// file, with no rotation file appearing.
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

// The owner-only folder went away while the program runs (a cleaner of the
// temporary folder): each writer makes it again owner-only, even where the
// umask would let everyone in, and then writes its file.
TEST(UpdateLog, FolderThatWentIsMadeAgainOwnerOnly) {
  struct Case {
    const char* name;
    void (*write)(const fs::path& folder);
    const char* file;
  };
  const Case cases[] = {
      {"update log", [](const fs::path& f) { log_update(f, "next", fixed(7)); }, update_log_file},
      {"guard state", [](const fs::path& f) { save_guard_state(f / guard_state_file, {}); },
       guard_state_file},
  };
  for (const auto& c : cases) {
    TempDir root;
    auto folder = root.path() / "tmp" / "com.kavro.agent";
    // With umask 0 a newly made folder would be open to all, yet the writers must still give it
    // 0700. The mask is restored before any assertion can return early.
    auto old_mask = ::umask(0);
    c.write(folder);
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    EXPECT_TRUE(fs::is_regular_file(folder / c.file)) << c.name;
  }
}

// The owner-only folder in the temporary folder went, and another user put
// something in its place (tests run as root, so "another user" is made with
// chown): a link to a folder open to all, or a folder of theirs open to all.
// Neither the log nor the guard state goes in there, and the standard log says
// why once, however many writes are refused.
TEST(UpdateLog, WhatOthersPutInPlaceOfTheFolderGetsNothing) {
  // A user id other than root's, used as the owner of what is planted.
  constexpr uid_t other_user = 65534;
  struct Plant {
    const char* name;
    void (*arrange)(const fs::path& folder, const fs::path& theirs);
    const char* reason;
  };
  const Plant plants[] = {
      {"a link to a folder open to all",
       [](const fs::path& folder, const fs::path& theirs) {
         fs::create_directory_symlink(theirs, folder);
       },
       "it is a symbolic link"},
      {"another user's folder open to all",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         ::chmod(folder.c_str(), 0777);
         ASSERT_EQ(::chown(folder.c_str(), other_user, other_user), 0);
       },
       "it belongs to another user"},
  };
  struct Writer {
    const char* name;
    void (*write)(const fs::path& folder);
  };
  const Writer writers[] = {
      {"update log",
       [](const fs::path& f) { log_update(f, "installing 0.2.0 silently", fixed(7)); }},
      {"guard state", [](const fs::path& f) { save_guard_state(f / guard_state_file, {}); }},
  };
  for (const auto& plant : plants) {
    for (const auto& writer : writers) {
      SCOPED_TRACE(std::string(plant.name) + ", " + writer.name);
      TempDir root;
      auto tmp = root.path() / "tmp";  // like /tmp: anyone may add names
      fs::create_directory(tmp);
      ::chmod(tmp.c_str(), 01777);
      auto theirs = root.path() / "theirs";
      fs::create_directory(theirs);
      ::chmod(theirs.c_str(), 0777);
      ASSERT_EQ(::chown(theirs.c_str(), other_user, other_user), 0);
      auto folder = tmp / "com.kavro.agent";
      plant.arrange(folder, theirs);
      // The planted type is recorded so the test can check afterwards that the writers left that
      // name as it was.
      const auto before = fs::symlink_status(folder).type();

      StandardLog log;
      // Two writes, so the check below can show the warning is given once rather than per refused
      // write.
      writer.write(folder);
      writer.write(folder);
      // For the link case, is_empty looks through the link into theirs; both must stay empty.
      EXPECT_TRUE(fs::is_empty(theirs));
      EXPECT_TRUE(fs::is_empty(folder));
      EXPECT_EQ(fs::symlink_status(folder).type(), before);
      const std::string warning = "updater: not using " + folder.string() + ": " + plant.reason +
                                  "; keeping no update.log or update-state.json, updater lines "
                                  "go to the standard log only";
      const auto text = log.text();
      const auto at = text.find(warning);
      EXPECT_NE(at, std::string::npos) << text;
      // Searching again past the first match would find a repeated warning.
      EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << "said more than once: " << text;
    }
  }
}

// The limit is 262144 bytes. A log of exactly that size still takes the new line. One byte more
// moves the log to update.log.old, replacing the older generation, and the new log then holds only
// the new line.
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
  // Lines are written raw: quotes, backslashes and UTF-8 are not escaped, and newlines and tabs in
  // the text are kept. A negative time keeps its sign, and empty text gives only the time and the
  // tab.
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
  // The mirrored line carries the target kavro_agent_lib::updater and the prefix "updater: ", and
  // the braces come through literally.
  EXPECT_NE(log.text().find(" INFO kavro_agent_lib::updater: updater: up to date (0.1.11) {}\n"),
            std::string::npos)
      << log.text();
}

TEST(UpdateLog, FilteredStandardLogStillWritesTheFile) {
  TempDir folder;
  // A filter at warn level hides the mirrored info line, but the file still gets it.
  StandardLog log("kavro_agent_lib=warn");
  log_update(folder.path(), "quiet line", fixed(3));
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(read_file(folder.path() / "update.log"), "3\tquiet line\n");
}

TEST(UpdateLog, FolderThatCannotBeMadeLosesOnlyTheFileLine) {
  TempDir root;
  write_file(root.path() / "blocker", "not a folder");
  StandardLog log;
  // No folder can be made under a regular file. The line still reaches the standard log, and the
  // blocker keeps its contents.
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
  // Rotation is due at 262145 bytes, but the rename fails, so the line is appended to the
  // oversized log instead of being lost.
  log_update(folder.path(), "line", fixed(9));
  EXPECT_EQ(read_file(folder.path() / "update.log"), existing + "9\tline\n");
}

// Whatever a link in the folder points at is never written: the log is not
// opened through one, and rotation moves the link itself.
TEST(UpdateLog, SymbolicLinksAreNotFollowed) {
  struct Case {
    const char* name;
    const char* link;        // the name in the folder that is a link to the victim
    std::size_t log_before;  // size of a real update.log beforehand, if no link takes its name
    std::size_t victim_size;
  };
  // In the first two cases update.log itself is a link, with the victim below and then above the
  // limit. In the third, a real update.log is over the limit and update.log.old is the link, so
  // rotation moves the log over the link. Each time the victim keeps its bytes and the line still
  // reaches the standard log.
  const Case cases[] = {
      {"update.log to a small file", "update.log", 0, 10},
      {"update.log to a file past the limit", "update.log", 0, 300000},
      {"update.log.old, rotation due", "update.log.old", 262145, 10},
  };
  for (const auto& c : cases) {
    TempDir root;
    auto folder = root.path() / "com.kavro.agent";
    auto victim = root.path() / "victim";
    const std::string original(c.victim_size, 'v');
    write_file(victim, original);
    fs::create_directory(folder);
    fs::create_symlink(victim, folder / c.link);
    const std::string existing(c.log_before, 'x');
    if (c.log_before > 0) write_file(folder / "update.log", existing);
    StandardLog log;
    log_update(folder, "installing 0.2.0 silently", fixed(4));
    EXPECT_EQ(read_file(victim), original) << c.name;
    EXPECT_NE(log.text().find("updater: installing 0.2.0 silently"), std::string::npos) << c.name;
    if (c.log_before > 0) {
      EXPECT_EQ(read_file(folder / "update.log.old"), existing) << c.name;
      EXPECT_EQ(read_file(folder / "update.log"), "4\tinstalling 0.2.0 silently\n") << c.name;
    }
  }
}

}  // namespace
}  // namespace kavro::updater
