/*
 * Test helpers built on outside tools and libraries: whole-file reads, libsodium base64, running a
 * program with posix_spawnp, minisign keys and signatures, libzip archives, and padded byte
 * strings. make_test_key and sign_file run the minisign command through run_program and then read
 * the files it wrote, so minisign must be on PATH.
 */
#include "tests/update_server/tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <sodium.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace kavro::update_test {

// A file that cannot be opened yields an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts the terminating zero that sodium_bin2base64 writes, so one
  // char is dropped; e.g. 3 bytes give length 5, leaving 4 characters.
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error is inherited, so the child's messages still reach the test output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // The wait is retried when a signal interrupts it; any other wait failure, or a child ended by a
  // signal, gives -1.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TestKey::public_base64() const {
  return base64(read_file(public_file));
}

TestKey make_test_key(const std::filesystem::path& folder, const std::string& name) {
  TestKey key{folder / (name + ".pub"), folder / (name + ".key")};
  if (run_program({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s",
                   key.secret_file.string()}) != 0)
    throw std::runtime_error("minisign -G failed");
  return key;
}

std::string sign_file(const TestKey& key, const std::filesystem::path& file, bool legacy) {
  auto sig = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S",          "-s", key.secret_file.string(),
                                "-m",       file.string(), "-x", sig};
  if (legacy) argv.push_back("-l");
  if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
  return base64(read_file(sig));
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // read_file runs before folder is destroyed, so the archive's bytes are taken before its file is
  // removed.
  TempDir folder;
  auto path = folder.path() / "package.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : entries) {
    // With freep 0 libzip neither copies nor frees the buffer and reads it at zip_close, so
    // entries must stay alive until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return read_file(path);
}

namespace {
std::string filled(std::string head, std::size_t size) {
  head.reserve(size);
  // Each filler byte depends on its absolute position: a 3-byte head grown to 5 gets 'd' then 'e';
  // a head already longer than size is returned unchanged.
  for (std::size_t i = head.size(); i < size; ++i) head += static_cast<char>('a' + i % 26);
  return head;
}
}  // namespace

std::string fake_setup_program(std::size_t size) {
  return filled("MZ\x90\x00", size);
}

std::string fake_windows_installer(std::size_t size) {
  return filled(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), size);
}

}  // namespace kavro::update_test
