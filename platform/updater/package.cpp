#include "platform/updater/package.hpp"

#include <zip.h>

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

// Reads the whole entry; its stored size is checked against what comes out.
Result<std::string> read_entry(zip_t* archive, zip_uint64_t index, zip_uint64_t size) {
  Entry entry(zip_fopen_index(archive, index, 0), &zip_fclose);
  if (!entry) return Error(zip_failure(zip_get_error(archive)));
  std::string out;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return Error("reading the update archive: the installer does not fit in memory");
  }
  zip_uint64_t done = 0;
  while (done < size) {
    auto n = zip_fread(entry.get(), out.data() + done, size - done);
    if (n < 0) return Error(zip_failure(zip_file_get_error(entry.get())));
    if (n == 0) break;
    done += static_cast<zip_uint64_t>(n);
  }
  char extra;
  if (done != size || zip_fread(entry.get(), &extra, 1) != 0)
    return Error("reading the update archive: an entry is damaged");
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<InstallerPackage> from_zip(const std::string& package) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) {
    auto message = zip_failure(&error);
    zip_error_fini(&error);
    return Error(message);
  }
  Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error), &zip_discard);
  if (!archive) {
    zip_source_free(source);
    auto message = zip_failure(&error);
    zip_error_fini(&error);
    return Error(message);
  }
  zip_error_fini(&error);

  auto count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (zip_stat_index(archive.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
    // The first bytes decide; 8 are enough for either signature.
    Entry entry(zip_fopen_index(archive.get(), index, 0), &zip_fclose);
    if (!entry) continue;
    char head[8];
    auto n = zip_fread(entry.get(), head, sizeof head);
    if (n <= 0) continue;
    auto kind = installer_kind(std::string_view(head, static_cast<std::size_t>(n)));
    if (!kind) continue;
    entry.reset();
    auto bytes = read_entry(archive.get(), index, st.size);
    if (!bytes) return bytes.error();
    return InstallerPackage{*kind, std::move(*bytes)};
  }
  return Error(not_found);
}

}  // namespace

std::optional<PackageKind> installer_kind(std::string_view bytes) {
  if (bytes.starts_with("MZ")) return PackageKind::setup_program;
  if (bytes.starts_with(compound_file_magic)) return PackageKind::windows_installer;
  return std::nullopt;
}

Result<InstallerPackage> unpack_installer(std::string package) {
  if (auto kind = installer_kind(package)) return InstallerPackage{*kind, std::move(package)};
  if (std::string_view(package).starts_with(zip_magic) ||
      std::string_view(package).starts_with(empty_zip_magic))
    return from_zip(package);
  return Error("invalid updater binary format");
}

std::string_view file_extension(PackageKind kind) {
  return kind == PackageKind::setup_program ? ".exe" : ".msi";
}

}  // namespace kavro::updater
