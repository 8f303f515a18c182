// install_probe <endpoint> <public key base64> <package folder> <record file>
//
// Checks the endpoint and installs what it offers, with a launcher that writes
// the installer's file and command line to the record file and reports it as
// started. Exit status 0 means the updater ended the process after that;
// 3, 4 and 5 mean the check failed, found nothing, or the install failed.
#include "platform/updater/updater.hpp"

#include <fstream>

namespace {

class RecordingLauncher final : public kavro::updater::InstallerLauncher {
 public:
  explicit RecordingLauncher(std::string record) : record_(std::move(record)) {}
  kavro::Result<void> open(const kavro::updater::LaunchCommand& command) override {
    std::ofstream(record_) << "file=" << command.file << "\nline=" << command.line() << "\n";
    return {};
  }

 private:
  std::string record_;
};

int fail(const std::string& record, int status, const std::string& text) {
  std::ofstream(record) << text << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavro::updater;
  if (argc != 5) return 2;
  std::string record = argv[4];
  auto checker =
      make_checker({.plain_http_allowed = true, .endpoints = {argv[1]}, .public_key = argv[2]},
                   {.current_version = "0.1.11",
                    .installer_args = {"/D=/opt/Kavro Agent"},
                    .relaunch_args = std::vector<std::string>{},
                    .launcher = std::make_shared<RecordingLauncher>(record),
                    .package_folder = std::filesystem::path(argv[3])});
  if (!checker) return fail(record, 3, "make: " + checker.error().render());
  auto update = checker->check();
  if (!update) return fail(record, 3, "check: " + update.error().render());
  if (!*update) return fail(record, 4, "up to date");
  auto installed = checker->download_and_install(**update, {}, {});
  return fail(record, 5,
              "install: " + (installed ? std::string("returned") : installed.error().render()));
}
