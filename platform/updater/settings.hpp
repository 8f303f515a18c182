// The application updater's settings, as the application manifest carries
// them in its "updater" plugin entry.
#pragma once

#include "common/error.hpp"

#include <chrono>
#include <cstdint>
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

// The update endpoint is plain HTTP, so anyone on the path can answer: what
// it sends is bounded, and a connection that goes silent is ended. A slow
// transfer that keeps moving is never cut.
inline constexpr std::uint64_t max_release_manifest_bytes = std::uint64_t{1} << 20;  // 1 MiB
inline constexpr std::uint64_t max_package_bytes = std::uint64_t{1} << 30;           // 1 GiB
inline constexpr std::chrono::seconds transfer_stall_limit{300};  // no byte for 5 minutes

struct TransferLimits {
  std::uint64_t manifest_bytes = max_release_manifest_bytes;
  std::uint64_t package_bytes = max_package_bytes;
  std::chrono::milliseconds stall = transfer_stall_limit;
};

// The plugin entry's JSON object, members in this order:
//   {"plainHttpAllowed":true,"endpoints":["http://…"],"pubkey":"…","windowsInstallMode":"quiet"}
std::string settings_to_json(const UpdaterSettings& settings);
Result<UpdaterSettings> settings_from_json(std::string_view json);

}  // namespace kavro::updater
