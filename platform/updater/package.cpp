/*
 * Finds the installer inside a downloaded package and streams its bytes out. unpack_installer
 * classifies the package by its first bytes. An installer is kept whole; a zip is opened in memory
 * with libzip and searched for the first entry whose own first bytes name an installer kind, and
 * only that entry's index is kept. copy_installer later reopens the archive from the same bytes
 * and hands the entry on in 64 KiB pieces, or hands over a bare installer in one piece.
 */
#include "platform/updater/package.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>

namespace kavro::updater {
namespace {

constexpr std::string_view compound_file_magic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view zip_magic = "PK\x03\x04";
constexpr std::string_view empty_zip_magic = "PK\x05\x06";

constexpr const char* not_found = "binary for the current target not found in the archive";

std::string zip_failure(zip_error_t* error) {
  return std::string("reading the update archive: ") + zip_error_strerror(error);
}

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using Entry = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

// Pieces of an entry handed on at a time.
constexpr std::size_t piece_size = 64 * 1024;

// The archive read in place from the package's bytes, which must outlive it.
Result<Archive> open_archive(const std::string& package) {
  zip_error_t error;
  zip_error_init(&error);
  // A freep of 0 leaves the bytes owned by the caller, so the package string must stay unchanged
  // and alive while the archive is open.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) {
    auto message = zip_failure(&error);
    zip_error_fini(&error);
    return Error(message);
  }
  Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error), &zip_discard);
  if (!archive) {
    // When opening fails, libzip leaves the source with the caller, so it is freed here. On
    // success the archive owns it, and zip_discard releases both.
    zip_source_free(source);
    auto message = zip_failure(&error);
    zip_error_fini(&error);
    return Error(message);
  }
  zip_error_fini(&error);
  return Result<Archive>(boost::system::in_place_value, std::move(archive));
}

struct Found {
  PackageKind kind;
  zip_uint64_t index;
};

Result<Found> find_in_zip(const std::string& package) {
  auto archive = open_archive(package);
  if (!archive) return archive.error();
  auto count = zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    // Entries whose stat fails or reports no size are skipped, not treated as errors.
    if (zip_stat_index(archive->get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
    // The first bytes decide; 8 are enough for either signature.
    Entry entry(zip_fopen_index(archive->get(), index, 0), &zip_fclose);
    if (!entry) continue;
    char head[8];
    auto n = zip_fread(entry.get(), head, sizeof head);
    // An entry shorter than eight bytes is still classified from what was read; an empty or
    // unreadable one is skipped.
    if (n <= 0) continue;
    // The first match wins, so entries after it are never read.
    if (auto kind = installer_kind(std::string_view(head, static_cast<std::size_t>(n))))
      return Found{*kind, index};
  }
  return Error(not_found);
}

// Reads the whole entry; its stored size is checked against what comes out,
// and its checksum when the end is reached.
Result<void> copy_entry(const std::string& package, zip_uint64_t index, const PieceWriter& write) {
  // The archive is opened anew from the package bytes. The index stays valid because these are the
  // same bytes find_in_zip searched.
  auto archive = open_archive(package);
  if (!archive) return archive.error();
  zip_stat_t st;
  if (zip_stat_index(archive->get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return Error(zip_failure(zip_get_error(archive->get())));
  Entry entry(zip_fopen_index(archive->get(), index, 0), &zip_fclose);
  if (!entry) return Error(zip_failure(zip_get_error(archive->get())));
  std::string piece(piece_size, '\0');
  zip_uint64_t done = 0;
  while (done < st.size) {
    auto n =
        zip_fread(entry.get(), piece.data(), std::min<zip_uint64_t>(piece.size(), st.size - done));
    if (n < 0) return Error(zip_failure(zip_file_get_error(entry.get())));
    // A read of zero before the stored size is reached ends the loop, and the check below reports
    // the shortfall.
    if (n == 0) break;
    done += static_cast<zip_uint64_t>(n);
    if (auto ok = write(std::string_view(piece.data(), static_cast<std::size_t>(n))); !ok)
      return ok.error();
  }
  char extra;
  // One more read must give zero bytes. A byte or an error here, or a short total, counts as
  // damage.
  if (done != st.size || zip_fread(entry.get(), &extra, 1) != 0)
    return Error("reading the update archive: an entry is damaged");
  return {};
}

}  // namespace

std::optional<PackageKind> installer_kind(std::string_view bytes) {
  // Only the leading bytes are compared, so even a two-byte "MZ" counts as a setup program.
  if (bytes.starts_with("MZ")) return PackageKind::setup_program;
  if (bytes.starts_with(compound_file_magic)) return PackageKind::windows_installer;
  return std::nullopt;
}

Result<InstallerPackage> unpack_installer(std::string package) {
  // A bare installer is taken whole with no zip entry, so copy_installer writes it in one piece.
  if (auto kind = installer_kind(package)) return InstallerPackage{*kind, std::move(package)};
  // Both zip prefixes lead into the search, so a package starting with empty_zip_magic fails with
  // the not-found message rather than as an unknown format.
  if (!std::string_view(package).starts_with(zip_magic) &&
      !std::string_view(package).starts_with(empty_zip_magic))
    return Error("invalid updater binary format");
  auto found = find_in_zip(package);
  if (!found) return found.error();
  return InstallerPackage{found->kind, std::move(package), found->index};
}

Result<void> InstallerPackage::copy_installer(const PieceWriter& write) const {
  if (zip_entry) return copy_entry(bytes, *zip_entry, write);
  return write(bytes);
}

std::string_view file_extension(PackageKind kind) {
  return kind == PackageKind::setup_program ? ".exe" : ".msi";
}

}  // namespace kavro::updater
