// Update packages, told apart by their first bytes: a setup program (a Windows
// executable, "MZ"), a Windows Installer package (a compound file), or a zip
// archive holding one of those two.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::updater {

enum class PackageKind { setup_program, windows_installer };

// Takes one piece of the installer; the piece lives only during the call.
using PieceWriter = std::function<Result<void>(std::string_view piece)>;

// A verified package and where its installer is: the whole package, or one
// entry of a zip archive. An entry is read out piece by piece as it is
// written, so the installer never stands in memory beside the package.
struct InstallerPackage {
  PackageKind kind;
  std::string bytes;                         // the package
  std::optional<std::uint64_t> zip_entry{};  // the installer's entry, in a zip

  // Hands the installer's bytes to `write` in order. Fails with a damaged
  // archive's description, or with the first error of `write`.
  Result<void> copy_installer(const PieceWriter& write) const;
};

// The installer kind that the bytes start with, if any (zip is not one).
std::optional<PackageKind> installer_kind(std::string_view bytes);

// Takes the verified package and finds the installer in it: the package
// itself, or in a zip the first entry that is an installer. Entry names are
// never used as paths.
Result<InstallerPackage> unpack_installer(std::string package);

// The file name ending the installer needs to be opened by the Windows shell.
std::string_view file_extension(PackageKind kind);

}  // namespace kavro::updater
