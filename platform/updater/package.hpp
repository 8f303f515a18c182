// Update packages, told apart by their first bytes: a setup program (a Windows
// executable, "MZ"), a Windows Installer package (a compound file), or a zip
// archive holding one of those two.
#pragma once

#include "common/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavro::updater {

enum class PackageKind { setup_program, windows_installer };

struct InstallerPackage {
  PackageKind kind;
  std::string bytes;
};

// The installer kind that the bytes start with, if any (zip is not one).
std::optional<PackageKind> installer_kind(std::string_view bytes);

// Takes the verified package and returns the installer in it: the package
// itself, or from a zip the first entry that is an installer. Entry names are
// never used as paths.
Result<InstallerPackage> unpack_installer(std::string package);

// The file name ending the installer needs to be opened by the Windows shell.
std::string_view file_extension(PackageKind kind);

}  // namespace kavro::updater
