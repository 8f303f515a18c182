// Starting the installer: its quiet-mode command line, the package file it is
// started from, and the platform operation that starts it.
#pragma once

#include "common/error.hpp"
#include "platform/updater/package.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kavro::updater {

// What the Windows shell's "open" action is given: the file and its
// parameters, which are the arguments joined by single blanks.
struct LaunchCommand {
  std::string file;
  std::vector<std::string> arguments;

  std::string parameters() const;
  std::string line() const;  // file, a blank, the parameters
};

// The platform operation that starts the installer, shown normally. Success
// means the installer is running; the caller then ends the process.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual Result<void> open(const LaunchCommand& command) = 0;
};

// This platform's launcher. This build runs on Linux, which cannot start
// Windows installers: its launcher always reports that as a failure.
std::shared_ptr<InstallerLauncher> system_launcher();

// The quiet-mode command line. `relaunch_args` are the process's own
// arguments, handed to the program that the installer starts again;
// `installer_args` come last on a setup program's line ("/D=<folder>").
//   setup program:     <package> /S /UPDATE /R /ARGS <relaunch…> <installer…>
//   Windows Installer: <msiexec> /i "<package>" /quiet /promptrestart <installer…>
//                      AUTOLAUNCHAPP=True LAUNCHAPPARGS="<relaunch…>"
LaunchCommand quiet_command(PackageKind kind, const std::filesystem::path& package,
                            const std::vector<std::string>& relaunch_args,
                            const std::vector<std::string>& installer_args);

// msiexec.exe in %SYSTEMROOT%\System32, or plain "msiexec.exe" without SYSTEMROOT.
std::string msiexec_path();

// One argument quoted the way Windows programs split their command line.
std::string quote_windows_argument(const std::string& argument);

// The running process's arguments without the program path.
std::vector<std::string> process_arguments();

// Writes the installer to a new file in `folder`: created exclusively,
// readable by the owner only, under a name nobody can guess beforehand. A
// failure removes the file again.
Result<std::filesystem::path> write_package_file(const InstallerPackage& package,
                                                 const std::filesystem::path& folder);

// Ends the process with exit status 0 once the installer runs. Destructors of
// static objects are skipped: other threads may still be using them.
[[noreturn]] void end_process_for_installer();

}  // namespace kavro::updater
