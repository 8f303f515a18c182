/*
 * Tests how the package module tells installer kinds from their first bytes, takes an installer
 * out of a zip, and refuses input that holds no installer or a damaged archive. installer_of
 * unpacks a package and collects each piece that copy_installer passes to its callback. It also
 * records the largest piece, so tests can check that the installer is streamed out rather than
 * copied whole.
 */
#include "platform/updater/package.hpp"

#include "tests/update_server/tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavro::updater {
namespace {

using namespace kavro::update_test;

// The installer's bytes as they come out, and the largest piece they came in.
struct CopiedInstaller {
  std::string bytes;
  std::size_t largest_piece = 0;
};

Result<CopiedInstaller> installer_of(const std::string& package) {
  auto p = unpack_installer(package);
  if (!p) return p.error();
  CopiedInstaller out;
  // Appends the pieces in the order they arrive and keeps the size of the biggest one.
  auto copied = p->copy_installer([&](std::string_view piece) -> Result<void> {
    out.bytes += piece;
    out.largest_piece = std::max(out.largest_piece, piece.size());
    return {};
  });
  // Damage inside an entry shows up here rather than from unpack_installer, as DamagedZipIsAnError
  // checks.
  if (!copied) return copied.error();
  return out;
}

TEST(PackageKind, ToldByTheFirstBytes) {
  EXPECT_EQ(installer_kind(fake_setup_program()), PackageKind::setup_program);
  EXPECT_EQ(installer_kind(fake_windows_installer()), PackageKind::windows_installer);
  // A lone "M", a seven-byte prefix, a zip header and empty input each give no kind.
  EXPECT_EQ(installer_kind("M"), std::nullopt);
  EXPECT_EQ(installer_kind(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7)), std::nullopt);
  EXPECT_EQ(installer_kind("PK\x03\x04"), std::nullopt);
  EXPECT_EQ(installer_kind(""), std::nullopt);
}

TEST(Package, PlainInstallersPassThrough) {
  for (const auto& bytes : {fake_setup_program(), fake_windows_installer()}) {
    auto p = unpack_installer(bytes);
    ASSERT_TRUE(p) << p.error().render();
    // A plain installer is its own package: the kind and bytes are kept, and copying yields the
    // same bytes.
    EXPECT_EQ(p->kind, *installer_kind(bytes));
    EXPECT_EQ(p->bytes, bytes);
    EXPECT_EQ(installer_of(bytes)->bytes, bytes);
  }
}

TEST(Package, TakesTheInstallerOutOfAZip) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    PackageKind kind;
    std::string bytes;
  };
  auto exe = fake_setup_program(70000);
  auto msi = fake_windows_installer(5000);
  auto large = fake_setup_program(1 << 20);
  // Entry names are never used to choose an entry. The first entry whose content is an installer
  // is taken: the msi ahead of b.exe, and an exe behind a directory entry or a text file.
  const Case cases[] = {
      {{{"Kavro Agent_0.2.0_x64-setup.exe", exe}}, PackageKind::setup_program, exe},
      {{{"large.exe", large}}, PackageKind::setup_program, large},
      {{{"readme.txt", "hello"}, {"Kavro Agent_0.2.0_x64_en-US.msi", msi}},
       PackageKind::windows_installer,
       msi},
      // Names play no part: the content decides, and nothing is written by name.
      {{{"../../evil.exe", exe}}, PackageKind::setup_program, exe},
      {{{"/etc/cron.d/evil", msi}, {"b.exe", exe}}, PackageKind::windows_installer, msi},
      {{{"dir/", ""}, {"dir/x.exe", exe}}, PackageKind::setup_program, exe},
  };
  for (const auto& c : cases) {
    auto zip = make_zip(c.entries);
    auto p = unpack_installer(zip);
    ASSERT_TRUE(p) << c.entries.front().first << ": " << p.error().render();
    EXPECT_EQ(p->kind, c.kind) << c.entries.front().first;
    // The package's bytes stay the whole zip; the installer comes out only through copy_installer.
    EXPECT_EQ(p->bytes, zip) << c.entries.front().first;
    auto installer = installer_of(zip);
    ASSERT_TRUE(installer) << installer.error().render();
    EXPECT_EQ(installer->bytes, c.bytes) << c.entries.front().first;
    // Read out in pieces, never as a second whole copy beside the package.
    EXPECT_LE(installer->largest_piece, 64u * 1024) << c.entries.front().first;
  }
}

TEST(Package, RefusesWhatHoldsNoInstaller) {
  const std::string not_found = "binary for the current target not found in the archive";
  EXPECT_EQ(
      unpack_installer(make_zip({{"readme.txt", "no MZ"}, {"app.exe", "PE"}})).error().render(),
      not_found);
  // An archive without entries: only the end-of-directory record.
  EXPECT_EQ(unpack_installer(std::string("PK\x05\x06", 4) + std::string(18, '\0')).error().render(),
            not_found);

  // Input that is neither a zip nor an installer gets a different message from a zip without an
  // installer.
  for (const std::string& bytes : {std::string("#!/bin/sh\nrm -rf /\n"), std::string(""),
                                   std::string("\x7F"
                                               "ELF"),
                                   std::string("ZM")})
    EXPECT_EQ(unpack_installer(bytes).error().render(), "invalid updater binary format") << bytes;
}

TEST(Package, DamagedZipIsAnError) {
  auto zip = make_zip({{"setup.exe", fake_setup_program(70000)}});
  // Cutting the zip at half, at ten bytes short, and at 30 bytes must each fail.
  for (std::size_t keep : {zip.size() / 2, zip.size() - 10, std::size_t{30}}) {
    auto p = installer_of(zip.substr(0, keep));
    EXPECT_FALSE(p) << keep;
  }
  // A flipped byte inside the entry's data fails its checksum.
  auto flipped = zip;
  flipped[200] ^= 0x55;
  auto p = installer_of(flipped);
  ASSERT_FALSE(p);
  // The error carries the archive-reading prefix, showing that the failure came while the entry
  // was read out.
  EXPECT_EQ(p.error().render().rfind("reading the update archive: ", 0), 0u) << p.error().render();
}

}  // namespace
}  // namespace kavro::updater
