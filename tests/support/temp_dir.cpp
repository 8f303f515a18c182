/*
 * Creates a uniquely named folder under the system temporary directory when a TempDir is built,
 * and deletes it with its contents when the TempDir is destroyed; write_file makes a file's parent
 * folders and then replaces the file's contents.
 */
#include "tests/support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kavro::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern itself becomes the created path.
  if (!::mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "creating a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kavro::test
