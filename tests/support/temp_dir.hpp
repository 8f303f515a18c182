// A unique temporary folder for one test, removed with everything in it when
// the object goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace kavro::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` (creating its parent folders); throws on failure.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kavro::test
