/*
 * Tests quiet_command's launch command for each package kind, Windows argument quoting, and how
 * write_package_file puts a package on disk. It also tests what this build's system launcher and
 * process_arguments return. SystemRoot changes the SYSTEMROOT environment variable for one scope,
 * so the msiexec path can be checked both with and without it. All tests run under the shared
 * IsolatedEnvironment, which is registered at static initialization.
 */
#include "platform/updater/installer.hpp"

#include "tests/update_server/isolated_environment.hpp"
#include "tests/update_server/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

namespace kavro::updater {
namespace {

using namespace kavro::update_test;

// Registration at static initialization lets gtest set up the environment before any test here
// runs; the pointer itself is never read.
static auto* const isolated = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

// Sets or clears SYSTEMROOT for one test.
class SystemRoot {
 public:
  // Records any earlier value before the change, so the destructor can put it back.
  explicit SystemRoot(const char* value) {
    if (const char* old = std::getenv("SYSTEMROOT")) old_ = old;
    // A null value unsets the variable instead of setting it to empty.
    value ? ::setenv("SYSTEMROOT", value, 1) : ::unsetenv("SYSTEMROOT");
  }
  // Restores the recorded value, or unsets the variable if it had none before.
  ~SystemRoot() { old_ ? ::setenv("SYSTEMROOT", old_->c_str(), 1) : ::unsetenv("SYSTEMROOT"); }

 private:
  std::optional<std::string> old_;
};

TEST(QuietCommand, SetupProgramLine) {
  struct Case {
    std::vector<std::string> relaunch;
    std::vector<std::string> installer;
    std::string line;
  };
  // Relaunch arguments follow /ARGS, quoted the Windows way, and installer arguments come last as
  // given, even "/D=C:\Program Files\Kavro Agent" with its space.
  const Case cases[] = {
      {{},
       {"/D=C:\\Program Files\\Kavro Agent"},
       R"(C:\Temp\u.exe /S /UPDATE /R /ARGS /D=C:\Program Files\Kavro Agent)"},
      {{}, {}, R"(C:\Temp\u.exe /S /UPDATE /R /ARGS)"},
      {{"--flag", "two words", "q\"uote"},
       {"/D=/opt/kavro"},
       R"(C:\Temp\u.exe /S /UPDATE /R /ARGS --flag "two words" "q\"uote" /D=/opt/kavro)"},
  };
  for (const auto& c : cases) {
    auto cmd =
        quiet_command(PackageKind::setup_program, "C:\\Temp\\u.exe", c.relaunch, c.installer);
    EXPECT_EQ(cmd.line(), c.line);
    EXPECT_EQ(cmd.file, "C:\\Temp\\u.exe");
    // The last argument must be the caller's installer argument unchanged, kept as one entry.
    if (!c.installer.empty()) {
      EXPECT_EQ(cmd.arguments.back(), c.installer.back());
    }
  }
}

TEST(QuietCommand, WindowsInstallerLine) {
  {
    SystemRoot root("C:\\Windows");
    auto cmd = quiet_command(PackageKind::windows_installer, "C:\\Users\\Jo Doe\\Temp\\u.msi", {},
                             {"/D=C:\\Program Files\\Kavro Agent"});
    // With SYSTEMROOT set, msiexec is taken from that folder's System32.
    EXPECT_EQ(cmd.file, "C:\\Windows\\System32\\msiexec.exe");
    // The package path is quoted and the installer arguments go in verbatim before AUTOLAUNCHAPP;
    // with no relaunch arguments, LAUNCHAPPARGS is "".
    EXPECT_EQ(
        cmd.parameters(),
        R"(/i "C:\Users\Jo Doe\Temp\u.msi" /quiet /promptrestart /D=C:\Program Files\Kavro Agent AUTOLAUNCHAPP=True LAUNCHAPPARGS="")");
  }
  {
    // Without SYSTEMROOT, the bare name msiexec.exe is used.
    SystemRoot root(nullptr);
    auto cmd = quiet_command(PackageKind::windows_installer, "/tmp/u.msi", {"-v", "a b"}, {});
    EXPECT_EQ(
        cmd.line(),
        R"(msiexec.exe /i "/tmp/u.msi" /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="-v "a b"")");
  }
}

TEST(QuietCommand, QuotesArgumentsTheWindowsWay) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Backslashes are doubled only where they come to stand before a quote. "C:\dir\" needs no
  // quotes and stays as it is. "C:\my dir\" gets its trailing backslash doubled before the closing
  // quote. In a\"b, both the backslash and the quote are escaped, leaving three backslashes before
  // the quote. The empty string becomes "".
  const Case cases[] = {
      {"plain", "plain"},           {"", "\"\""},
      {"a b", "\"a b\""},           {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\", "C:\\dir\\"},   {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.in), c.out) << c.in;
}

TEST(PackageFile, IsPrivateNewAndUnpredictable) {
  TempDir folder;
  InstallerPackage package{PackageKind::setup_program, fake_setup_program(10000)};
  std::set<std::filesystem::path> names;
  // Each of twenty files written to one folder must sit in that folder, be readable and writable
  // by the owner only (0600), and hold the package bytes.
  for (int i = 0; i < 20; ++i) {
    auto file = write_package_file(package, folder.path());
    ASSERT_TRUE(file) << file.error().render();
    EXPECT_EQ(file->parent_path(), folder.path());
    EXPECT_EQ(file->extension(), ".exe");
    struct stat st {};
    ASSERT_EQ(::stat(file->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(*file), package.bytes);
    names.insert(*file);
  }
  // Twenty distinct paths show that no name was reused.
  EXPECT_EQ(names.size(), 20u);

  package.kind = PackageKind::windows_installer;
  // The extension follows the kind: .exe for a setup program, .msi for a Windows installer.
  EXPECT_EQ(write_package_file(package, folder.path())->extension(), ".msi");
}

TEST(PackageFile, ZipEntryIsWrittenOutOrNothingIs) {
  TempDir folder;
  auto exe = fake_setup_program(300000);
  auto zip = make_zip({{"notes.txt", "hello"}, {"setup.exe", exe}});
  auto package = unpack_installer(zip);
  ASSERT_TRUE(package) << package.error().render();
  auto file = write_package_file(*package, folder.path());
  ASSERT_TRUE(file) << file.error().render();
  EXPECT_EQ(read_file(*file), exe);
  std::filesystem::remove(*file);

  // Damage found only while the entry is read out: the half-written file goes.
  auto damaged = zip;
  // unpack_installer still accepts this zip, so the flipped byte is caught only when
  // write_package_file copies the entry out.
  damaged[damaged.size() / 2] ^= 0x55;
  package = unpack_installer(damaged);
  ASSERT_TRUE(package) << package.error().render();
  file = write_package_file(*package, folder.path());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().render().rfind("reading the update archive: ", 0), 0u)
      << file.error().render();
  // The failed write leaves nothing behind in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(PackageFile, MissingFolderIsAnError) {
  TempDir folder;
  InstallerPackage package{PackageKind::setup_program, "MZ"};
  // A folder that does not exist is not created; the write fails instead.
  auto file = write_package_file(package, folder.path() / "absent");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().render().find("creating the installer file"), std::string::npos);
}

TEST(SystemLauncher, ThisBuildCannotStartWindowsInstallers) {
  auto r = system_launcher()->open({"C:\\Temp\\u.exe", {"/S"}});
  ASSERT_FALSE(r);
  // This build's system launcher refuses every command with a fixed message.
  EXPECT_EQ(r.error().render(), "this Linux build cannot start Windows installers");
}

TEST(ProcessArguments, AreTheArgumentsWithoutTheProgramPath) {
  auto argv = ::testing::internal::GetArgvs();
  ASSERT_FALSE(argv.empty());
  // Compared against gtest's copy of argv, without argv[0].
  EXPECT_EQ(process_arguments(), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

}  // namespace
}  // namespace kavro::updater
