#include "platform/folders/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kavro::folders {
namespace {

// Sets or clears the variables for one test and puts them back afterwards.
class Environment : public ::testing::Test {
 protected:
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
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
  EXPECT_EQ(path->filename(), "folders_tests");
  EXPECT_TRUE(path->has_parent_path());
}

}  // namespace
}  // namespace kavro::folders
