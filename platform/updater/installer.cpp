/*
 * Prepares the hand-off from this process to a Windows installer. quiet_command builds the
 * quiet-mode LaunchCommand from the package kind, the package path and this process's own
 * arguments (as process_arguments reads them), quoting each relaunch argument for Windows
 * command-line splitting. write_package_file streams an InstallerPackage into a freshly created
 * file, which is the path such a command names. A launcher from system_launcher opens the command,
 * and end_process_for_installer then stops this process. The launcher this build returns rejects
 * every command.
 */
#include "platform/updater/installer.hpp"

#include "common/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kavro::updater {
namespace {

// Empty parts still get a separating blank once out is non-empty, so {"a","","b"} gives "a  b",
// but a leading empty part adds nothing: {"","b"} gives "b".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

class UnsupportedLauncher final : public InstallerLauncher {
 public:
  Result<void> open(const LaunchCommand&) override {
    return Error("this Linux build cannot start Windows installers");
  }
};

}  // namespace

std::string LaunchCommand::parameters() const {
  return join(arguments);
}

std::string LaunchCommand::line() const {
  auto p = parameters();
  // With no arguments the line is the file alone, with no trailing blank.
  return p.empty() ? file : file + " " + p;
}

std::shared_ptr<InstallerLauncher> system_launcher() {
  return std::make_shared<UnsupportedLauncher>();
}

std::string quote_windows_argument(const std::string& arg) {
  // Non-empty text without blanks, tabs, line breaks or quotes passes through unchanged; an empty
  // argument is still quoted, giving "", or it would vanish when the line is split.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  // Backslashes double only where a quote follows them.
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // A run of backslashes before a quote is doubled, and one more escapes the quote itself: x\"y
    // becomes "x\\\"y". Backslashes elsewhere stay literal.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string msiexec_path() {
  const char* root = std::getenv("SYSTEMROOT");
  if (!root || !*root) return "msiexec.exe";
  std::string path = root;
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  return path + "System32\\msiexec.exe";
}

LaunchCommand quiet_command(PackageKind kind, const std::filesystem::path& package,
                            const std::vector<std::string>& relaunch_args,
                            const std::vector<std::string>& installer_args) {
  std::vector<std::string> relaunch;
  // Each relaunch argument is quoted on its own before either form uses it, so it survives being
  // split again when the program is started anew.
  for (const auto& a : relaunch_args) relaunch.push_back(quote_windows_argument(a));

  LaunchCommand command;
  if (kind == PackageKind::setup_program) {
    command.file = package.string();
    command.arguments = {"/S", "/UPDATE", "/R", "/ARGS"};
    command.arguments.insert(command.arguments.end(), relaunch.begin(), relaunch.end());
    // The setup program takes "/D=" only as its last argument.
    command.arguments.insert(command.arguments.end(), installer_args.begin(), installer_args.end());
    return command;
  }
  command.file = msiexec_path();
  // Quoted: the temporary folder may hold blanks (a user name).
  command.arguments = {"/i", "\"" + package.string() + "\"", "/quiet", "/promptrestart"};
  command.arguments.insert(command.arguments.end(), installer_args.begin(), installer_args.end());
  command.arguments.push_back("AUTOLAUNCHAPP=True");
  // The quoted relaunch arguments are joined into one quoted property value.
  command.arguments.push_back("LAUNCHAPPARGS=\"" + join(relaunch) + "\"");
  return command;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // /proc/self/cmdline ends each argument with a NUL; reading it into one string keeps the NULs
  // for the split below.
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t at = 0;
  // Example: "prog\0-v\0\0" yields prog, -v and one empty argument, because the final NUL only
  // ends the last argument. Text without a final NUL still gives its rest as one argument.
  while (at < all.size()) {
    auto end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  // If the file cannot be read, the string is empty and so is the returned list.
  if (!args.empty()) args.erase(args.begin());  // the program path
  return args;
}

Result<std::filesystem::path> write_package_file(const InstallerPackage& package,
                                                 const std::filesystem::path& folder) {
  auto extension = file_extension(package.kind);
  // mkostemps: O_EXCL creation, mode 0600, six random characters.
  std::string name = (folder / "kavro-agent-update-XXXXXX").string() + std::string(extension);
  // O_CLOEXEC keeps the descriptor out of any program this process executes.
  int fd = mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd < 0)
    return Error(std::string("creating the installer file in ") + folder.string() + ": " +
                 std::strerror(errno));
  auto failed = [&] {
    return std::string("writing the installer file ") + name + ": " + std::strerror(errno);
  };
  auto copied = package.copy_installer([&](std::string_view piece) -> Result<void> {
    if (!write_all(fd, piece)) return Error(failed());
    return {};
  });
  // After a failed copy the partly written file is closed and removed, and the error from the
  // package or from write_all is returned as it is.
  if (!copied) {
    ::close(fd);
    ::unlink(name.c_str());
    return copied.error();
  }
  // A failing close can mean data never reached the file, so it counts as a write failure and the
  // file is removed.
  if (::close(fd) != 0) {
    // The message is built before unlink, which could overwrite the errno that close left.
    auto message = failed();
    ::unlink(name.c_str());
    return Error(message);
  }
  return Result<std::filesystem::path>(boost::system::in_place_value, name);
}

void end_process_for_installer() {
  // Stdio buffers are flushed here because _Exit skips the flushing that exit would do.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kavro::updater
