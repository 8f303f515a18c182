/*
 * Builds the shell's application context from the constants in manifest_data. That covers the main
 * window, content security policy, updater plugin entry, page assets, icon, package information,
 * permissions and global scripts. A malformed package version or an invalid permission table fails
 * the whole build. A missing icon only logs a warning.
 */
#include "apps/agent/manifest.hpp"

#include "apps/agent/manifest_data.hpp"
#include "apps/shared/updater/agent_settings.hpp"
#include "common/log.hpp"
#include "platform/shell/origin.hpp"
#include "platform/shell/permissions.hpp"

#include <charconv>

namespace kavro::agent {

std::string content_security_policy() {
  // Scripts come only from the app's own origin, and inline styles are allowed. Connections go
  // only to the ipc: scheme and the shell's IPC origin.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; media-src 'self' blob: mediastream:; connect-src ipc: " +
         std::string(shell::ipc_origin);
}

// Strict MAJOR.MINOR.PATCH with unsigned decimal parts. "1.2.3" passes, while "01.2.3" (leading
// zero), "1.2" (no third part), "1.2.3-beta" (trailing text), "-1.2.3" and a part too big for 64
// bits are all rejected.
Result<shell::Version> parse_version(std::string_view text) {
  std::uint64_t parts[3] = {};
  auto rest = text;
  for (int i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parts[i]);
    auto used = static_cast<std::size_t>(end - rest.data());
    // A lone "0" uses one character and is allowed; only a multi-digit part starting with 0 is
    // refused.
    bool leading_zero = used > 1 && rest[0] == '0';
    if (ec != std::errc() || used == 0 || leading_zero)
      return Error("`" + std::string(text) + "` is not a version MAJOR.MINOR.PATCH");
    rest.remove_prefix(used);
    if (i < 2) {
      if (rest.empty() || rest[0] != '.')
        return Error("`" + std::string(text) + "` is not a version MAJOR.MINOR.PATCH");
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return Error("`" + std::string(text) + "` is not a version MAJOR.MINOR.PATCH");
  return shell::Version{parts[0], parts[1], parts[2]};
}

Result<shell::Context> generate_context(const shell::AssetRecord& assets) {
  shell::Context c;
  // 1. Identity and the main window.
  c.product_name = product_name;
  c.version = version_text;
  c.identifier = identifier;
  shell::WindowConfig main;
  main.label = main_window_label;
  main.url = "index.html";
  main.title = product_name;
  main.width = 1180;
  main.height = 760;
  main.min_width = 640;
  main.min_height = 460;
  main.centered = true;
  c.windows.push_back(std::move(main));

  // 2. Policy, front-end folder, bundle icons.
  c.content_security_policy = content_security_policy();
  c.frontend_dist = frontend_dist;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};
  c.global_bridge = true;

  // 3. The updater's settings as its plugin entry.
  c.plugins.emplace("updater", nlohmann::ordered_json::parse(
                                   updater::settings_to_json(updater::agent_updater_settings())));

  // 4. The page files.
  c.assets = assets;

  // 5. The window icon.
  if (auto icon = application_icon(); !icon.empty()) {
    // Set only when the build carries icon data; otherwise the window keeps the shell's default.
    c.window_icon = icon;
  } else {
    kavro::log::get("kavro_shell")
        ->warn("failed to load the default window icon from the application icon resource: {}",
               "the build carries no icon");
  }

  // 6. Package information.
  auto version = parse_version(version_text);
  if (!version) return Error(version.error()).context("reading the package version");
  // The empty third field is passed as an empty string.
  c.package_info = {std::string(product_name), *version, "", std::string(description),
                    std::string(package_name)};

  // 7. Page permissions.
  c.permissions = resolved_permissions();
  // An invalid permission table stops the build instead of reaching the shell.
  if (auto r = shell::check_table(c.permissions); !r)
    return Error(r.error()).context("reading the page permissions");

  // 8. The shell's global scripts.
  c.global_scripts = embedded_global_scripts();
  return c;
}

}  // namespace kavro::agent
