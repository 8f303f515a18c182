// Helpers for the updater's tests: files, zip archives, and keys and
// signatures made with Debian's minisign tool. Temporary folders and
// write_file come from tests/support/temp_dir.hpp.
#pragma once

#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kavro::update_test {

using kavro::test::TempDir;
using kavro::test::write_file;

std::string read_file(const std::filesystem::path& path);
std::string base64(std::string_view bytes);

// Runs a program with the given arguments (looked up in PATH), standard input
// and output on /dev/null; returns its exit status, or -1.
int run_program(const std::vector<std::string>& argv);

// A key pair made by `minisign -G -W` in `folder`.
struct TestKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // Base64 of the public-key file, as the updater settings hold it.
  std::string public_base64() const;
};
TestKey make_test_key(const std::filesystem::path& folder, const std::string& name);

// Signs `file` with `minisign -S` (prehashed, or `-l` legacy) and returns
// the base64 of the signature file, as a release manifest carries it.
std::string sign_file(const TestKey& key, const std::filesystem::path& file, bool legacy = false);

// A zip archive (made with libzip) holding the entries, stored uncompressed.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// Stand-ins for the installer kinds: the right first bytes, then filler.
std::string fake_setup_program(std::size_t size = 4096);
std::string fake_windows_installer(std::size_t size = 4096);

}  // namespace kavro::update_test
