// The update settings this program is built with: the one place that holds
// them until the application manifest carries its "updater" plugin entry.
#pragma once

#include "platform/updater/settings.hpp"

#include <string_view>

namespace kavro::updater {

// The update server's host is the release's to set; the path is fixed.
inline constexpr std::string_view agent_update_endpoint =
    "http://updates.kavro.example/updates/remote/agent/latest.json";

// Base64 of keys/kavro-update.pub, the key that release packages are signed with.
inline constexpr std::string_view agent_update_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjlEMDc0RURCRUY0NjBCMgpSV1N5WVBTKzdYVFFh"
    "WnJWbktKQU5WTzk3ZjVtb0xEYXgrRXRrZmIrZVFnUjJCQnhrZ0J3MHg5Vgo=";

// Plain HTTP allowed, the endpoint above, the key above, install mode quiet.
inline UpdaterSettings agent_updater_settings() {
  return UpdaterSettings{
      .plain_http_allowed = true,
      .endpoints = {std::string(agent_update_endpoint)},
      .public_key = std::string(agent_update_public_key),
      .install_mode = InstallMode::quiet,
  };
}

}  // namespace kavro::updater
