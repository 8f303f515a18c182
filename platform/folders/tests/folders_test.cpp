/*
 * Tests the folder helpers: the configuration folder chosen from XDG_CONFIG_HOME and HOME, the
 * executable path, and the two private-folder functions against folders set up with various modes,
 * owners and links. Each table case runs in its own TempDir. The umask is cleared around each call
 * so that a folder made with too loose a mode would show up. Refused cases must leave the path's
 * type unchanged. The Environment fixture puts back every variable it touched.
 */
#include "platform/folders/folders.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kavro::folders {
namespace {

// Sets or clears the variables for one test and puts them back afterwards.
class Environment : public ::testing::Test {
 protected:
  // Only the first set of a name records the original, so repeated sets in one test still restore
  // the value from before the test.
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // nullopt records that the variable was absent, so TearDown unsets it instead of setting it
      // to an empty value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Environment, ConfigurationFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> xdg_config_home, home;
    std::optional<std::filesystem::path> expected;
  };
  // The relative and empty XDG_CONFIG_HOME rows check that only an absolute value counts; the last
  // row shows that a relative HOME gives nullopt rather than a relative path.
  const Case cases[] = {
      {"XDG_CONFIG_HOME", "/tmp/kavro-x/config", "/tmp/kavro-x/home",
       "/tmp/kavro-x/config/com.kavro.agent"},
      {"HOME when XDG_CONFIG_HOME is unset", std::nullopt, "/tmp/kavro-x/home",
       "/tmp/kavro-x/home/.config/com.kavro.agent"},
      {"HOME when XDG_CONFIG_HOME is relative", "config", "/tmp/kavro-x/home",
       "/tmp/kavro-x/home/.config/com.kavro.agent"},
      {"HOME when XDG_CONFIG_HOME is empty", "", "/tmp/kavro-x/home",
       "/tmp/kavro-x/home/.config/com.kavro.agent"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"a relative HOME only", std::nullopt, "home", std::nullopt},
  };
  for (const auto& c : cases) {
    set("XDG_CONFIG_HOME", c.xdg_config_home);
    set("HOME", c.home);
    EXPECT_EQ(app_config_dir(), c.expected) << c.what;
  }
}

TEST(Folders, ExecutablePathIsThisProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  // Relies on the test binary being named folders_tests, read back through /proc/self/exe.
  EXPECT_EQ(path->filename(), "folders_tests");
  EXPECT_TRUE(path->has_parent_path());
}

// Tests run as root, so "another user" is made with chown.
TEST(PrivateFolder, MadeOwnerOnlyOrTakenOnlyWhenNobodyElseCanChangeIt) {
  namespace fs = std::filesystem;
  // The owner given to chowned folders so that their st_uid differs from the running user's.
  constexpr uid_t other_user = 65534;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    // nullopt means the call must succeed; otherwise this is the exact rendered error text.
    std::optional<std::string> refused;  // the reason, or accepted
  };
  // Returns an arrange step that makes the folder and sets its mode; for example, 0770 gives the
  // group write access.
  auto folder_with_mode = [](mode_t mode) {
    return [mode](const fs::path& p) {
      fs::create_directory(p);
      ::chmod(p.c_str(), mode);
    };
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, std::nullopt},
      {"ours, owner-only", folder_with_mode(0700), std::nullopt},
      {"ours, readable by all", folder_with_mode(0755), std::nullopt},
      {"group may write", folder_with_mode(0770), "other users may write to it"},
      {"anyone may write", folder_with_mode(01777), "other users may write to it"},
      {"another user's",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         ASSERT_EQ(::chown(p.c_str(), other_user, other_user), 0);
       },
       "it belongs to another user"},
      {"a link to a folder of ours",
       [](const fs::path& p) {
         fs::create_directory(p.string() + ".real");
         ::chmod((p.string() + ".real").c_str(), 0700);
         // The target is a 0700 folder of ours, so only the link itself can cause the refusal,
         // which shows the path is examined without following it.
         fs::create_directory_symlink(p.string() + ".real", p);
       },
       "it is a symbolic link"},
      {"a file", [](const fs::path& p) { kavro::test::write_file(p, "x"); }, "it is not a folder"},
      {"in a missing folder", [](const fs::path& p) { fs::remove(p.parent_path()); },
       "it cannot be made: No such file or directory"},
  };
  for (const auto& c : cases) {
    kavro::test::TempDir root;
    auto path = root.path() / "parent" / "com.kavro.agent";
    fs::create_directory(path.parent_path());
    c.arrange(path);
    // Recorded before the call so that refused cases can check that nothing was created or
    // replaced.
    auto before = fs::symlink_status(path);
    // With no umask a folder made with the default mode would be open to all.
    auto old_mask = ::umask(0);
    auto r = make_private_folder(path);
    ::umask(old_mask);
    if (c.refused) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().render(), *c.refused) << c.name;
      // symlink_status does not follow links, so a refused link must still be a link afterwards.
      EXPECT_EQ(fs::symlink_status(path).type(), before.type()) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().render();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
    // Neither group nor others may write, including for a 0755 folder that already existed.
    EXPECT_EQ(st.st_mode & 022, 0u) << c.name;
    // Only a folder the call created must be exactly 0700; existing ones keep their own mode.
    if (before.type() == fs::file_type::not_found) {
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    }
  }
}

// The folder opened for each use: remade owner-only when it went; where
// anyone may put something at its path, only under make_private_folder's rule.
TEST(PrivateFolder, OpenedForUseUnderTheRuleWhereAnyoneCouldHavePutItThere) {
  namespace fs = std::filesystem;
  constexpr uid_t other_user = 65534;
  struct Case {
    const char* name;
    // 01777 makes the parent writable by all, with the sticky bit, so open_private_folder applies
    // its checks; 0700 makes the parent the user's own.
    mode_t parent_mode;  // 01777: like the temporary folder
    std::function<void(const fs::path&)> arrange;
    std::optional<std::string> refused;
  };
  auto link_to_ours = [](const fs::path& p) {
    fs::create_directory(p.string() + ".real");
    ::chmod((p.string() + ".real").c_str(), 0700);
    fs::create_directory_symlink(p.string() + ".real", p);
  };
  auto folder_with_mode = [](mode_t mode, uid_t owner) {
    return [mode, owner](const fs::path& p) {
      fs::create_directory(p);
      ::chmod(p.c_str(), mode);
      // Chowning to geteuid keeps our own folders ours; other_user produces the foreign-owner
      // case.
      ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    };
  };
  // The last case shows that a link is accepted when the parent is 0700, because only shared
  // parents are checked.
  const Case cases[] = {
      {"gone, in a shared folder", 01777, [](const fs::path&) {}, std::nullopt},
      {"ours, in a shared folder", 01777, folder_with_mode(0755, ::geteuid()), std::nullopt},
      {"a link, in a shared folder", 01777, link_to_ours, "it is a symbolic link"},
      {"another user's, in a shared folder", 01777, folder_with_mode(0700, other_user),
       "it belongs to another user"},
      {"open to all, in a shared folder", 01777, folder_with_mode(0777, ::geteuid()),
       "other users may write to it"},
      {"a link, in the user's own folder", 0700, link_to_ours, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kavro::test::TempDir root;
    auto path = root.path() / "parent" / "com.kavro.agent";
    fs::create_directory(path.parent_path());
    ::chmod(path.parent_path().c_str(), c.parent_mode);
    c.arrange(path);
    const auto before = fs::symlink_status(path).type();
    auto old_mask = ::umask(0);
    auto opened = open_private_folder(path);
    ::umask(old_mask);
    if (c.refused) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().render(), *c.refused);
      EXPECT_EQ(fs::symlink_status(path).type(), before);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().render();
    struct stat st {};
    // fstat on the returned descriptor checks the folder actually held; in the accepted link case,
    // that is the link's target.
    ASSERT_EQ(::fstat(opened->fd(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (before == fs::file_type::not_found) {
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

}  // namespace
}  // namespace kavro::folders
