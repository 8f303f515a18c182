// The application context: everything the shell needs before it opens a
// window, fixed when the program is built and handed to Builder::run.
#pragma once

#include "platform/shell/permissions.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavro::shell {

// One page file as the program stores it: a single Brotli stream.
using StoredAsset = std::span<const std::uint8_t>;

// The page files and the script digests of the content-security policy.
struct AssetRecord {
  // "/index.html" -> its Brotli stream.
  std::map<std::string, StoredAsset, std::less<>> assets;
  // Digests of the shell's own global scripts: "'sha256-<base64>'".
  std::vector<std::string> global_script_digests;
  // Digests of a page's own inline scripts, by page path.
  std::map<std::string, std::vector<std::string>, std::less<>> page_digests;
};

struct WindowConfig {
  std::string label;  // "main"; the permission table's window patterns match it
  std::string url;    // a path inside the page files ("index.html")
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool centered = false;
  bool resizable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  std::string product_name;
  std::string version;     // the version text ("0.1.11")
  std::string identifier;  // names the web view's data folder
  std::vector<WindowConfig> windows;
  std::string content_security_policy;  // without the script digests
  std::string frontend_dist;            // the front-end folder of the build
  std::vector<std::string> bundle_icons;
  bool global_bridge = true;  // place window.kavro into the page
  // Plugin settings by plugin name ("updater" -> its JSON object, members in
  // the order they were written).
  std::map<std::string, nlohmann::ordered_json, std::less<>> plugins;
  AssetRecord assets;
  // The application icon (an .ico with several images); none when it could not be loaded.
  std::optional<std::span<const std::uint8_t>> window_icon;
  PackageInfo package_info;
  PermissionTable permissions;
  // The shell's inline scripts placed into every page; their digests are in `assets`.
  std::vector<std::string> global_scripts;
};

}  // namespace kavro::shell
