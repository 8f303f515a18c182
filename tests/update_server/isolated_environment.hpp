// Keeps a test program away from the real home folder and any proxy: HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR point into a fresh temporary
// folder, and no_proxy covers 127.0.0.1. Register it once per test program:
//
//   static auto* const isolated =
//       ::testing::AddGlobalTestEnvironment(new kavro::update_test::IsolatedEnvironment);
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kavro::update_test {

class IsolatedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-env-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    root_ = pattern;
    for (const char* name : {"home", "config", "data", "tmp"})
      std::filesystem::create_directories(root_ / name);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace kavro::update_test
