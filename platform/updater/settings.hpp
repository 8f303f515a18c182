// The application updater's settings, as the application manifest carries
// them in its "updater" plugin entry.
#pragma once

#include "common/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kavro::updater {

// How the Windows installer shows itself. Only the quiet mode is supported:
// the program installs without asking anyone.
enum class InstallMode { quiet };

struct UpdaterSettings {
  // Plain HTTP is refused unless this is set; HTTPS is always allowed.
  bool plain_http_allowed = false;
  // Release-manifest URLs, tried in order; requested unchanged.
  std::vector<std::string> endpoints{};
  // Base64 of a two-line minisign public-key file (152 characters).
  std::string public_key{};
  InstallMode install_mode = InstallMode::quiet;

  friend bool operator==(const UpdaterSettings&, const UpdaterSettings&) = default;
};

// The plugin entry's JSON object, members in this order:
//   {"plainHttpAllowed":true,"endpoints":["http://…"],"pubkey":"…","windowsInstallMode":"quiet"}
std::string settings_to_json(const UpdaterSettings& settings);
Result<UpdaterSettings> settings_from_json(std::string_view json);

}  // namespace kavro::updater
