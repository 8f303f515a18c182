/*
 * Checks the shell context built from the embedded assets against what the program's manifest
 * should hold: identity, the one main window, the content security policy, the updater plugin
 * entry, the window icon, the page permissions, the global scripts with their digests, and how
 * pages are served. `context()` builds the context once, and every test that uses it shares that
 * copy. Tests that compare with files read them from the source tree under KAVRO_SOURCE_DIR, so
 * the embedded copies must match those files byte for byte.
 */
#include "apps/agent/manifest.hpp"

#include "apps/agent/manifest_data.hpp"
#include "apps/shared/updater/agent_settings.hpp"
#include "platform/shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace kavro::agent {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps every byte, including any CR LF pairs, so comparisons with the embedded assets
// and served bodies are exact.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const shell::Context& context() {
  // A function-local static is initialised once, on the first call, and every later test reuses
  // the same context instead of generating it again.
  static const shell::Context c = generate_context(embedded_assets()).value();
  return c;
}

TEST(Manifest, Identity) {
  const auto& c = context();
  EXPECT_EQ(c.product_name, "Kavro Agent");
  EXPECT_EQ(c.version, "0.1.11");
  EXPECT_EQ(c.identifier, "com.kavro.agent");
  EXPECT_EQ(c.package_info.name, "Kavro Agent");
  EXPECT_EQ(c.package_info.version, (shell::Version{0, 1, 11}));
  EXPECT_EQ(c.package_info.authors, "");
  EXPECT_EQ(
      c.package_info.description,
      "Kavro Agent: the IT technician's console for viewing and controlling a user's computer");
  // The byte length is pinned as a second check, so an edit to the description must update both
  // the text and this count.
  EXPECT_EQ(c.package_info.description.size(), 86u);
  EXPECT_EQ(c.package_info.package_name, "kavro-agent");
  EXPECT_EQ(c.frontend_dist, "ui");
  EXPECT_TRUE(c.global_bridge);
  // The comparison is between vectors, so the order of the bundle icons matters as well as their
  // names.
  EXPECT_EQ(c.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"}));
}

TEST(Manifest, MainWindow) {
  // The ASSERT stops the test before `windows[0]` is read from an empty list.
  ASSERT_EQ(context().windows.size(), 1u);
  const auto& w = context().windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Kavro Agent");
  EXPECT_EQ(w.width, 1180);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 640);
  EXPECT_EQ(w.min_height, 460);
  EXPECT_TRUE(w.centered);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_FALSE(w.maximized);
}

TEST(Manifest, ContentSecurityPolicy) {
  const std::string expected =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; media-src 'self' blob: mediastream:; "
      "connect-src ipc: http://ipc.localhost";
  // The policy is checked both as the manifest function returns it and as it was copied into the
  // context; the two must agree.
  EXPECT_EQ(content_security_policy(), expected);
  EXPECT_EQ(context().content_security_policy, expected);
  // 169 bytes pins the exact spacing and separators, which the two string comparisons above would
  // also catch only if `expected` itself were unchanged.
  EXPECT_EQ(expected.size(), 169u);
}

TEST(Manifest, UpdaterSettings) {
  // The updater is the only plugin, so `at("updater")` finds it and no other entry is expected.
  ASSERT_EQ(context().plugins.size(), 1u);
  const auto& entry = context().plugins.at("updater");
  auto s = updater::agent_updater_settings();
  // The dumped JSON must list its members in this order (plainHttpAllowed, endpoints, pubkey,
  // windowsInstallMode) and take its endpoint and key from `agent_updater_settings()`, so the
  // manifest and the settings header stay in step.
  EXPECT_EQ(entry.dump(), R"({"plainHttpAllowed":true,"endpoints":[")" + s.endpoints[0] +
                              R"("],"pubkey":")" + s.public_key +
                              R"(","windowsInstallMode":"quiet"})");
  EXPECT_TRUE(s.endpoints[0].starts_with("http://"));
  EXPECT_TRUE(s.endpoints[0].ends_with("/updates/remote/agent/latest.json"));
  EXPECT_EQ(s.public_key.size(), 152u);
  // Round trip: parsing the dumped entry must give back settings equal to the built-in ones, so
  // the JSON carries every field that `UpdaterSettings` compares.
  auto back = updater::settings_from_json(entry.dump());
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, s);
}

TEST(Manifest, WindowIconIsTheApplicationIcon) {
  ASSERT_TRUE(context().window_icon);
  auto icon = *context().window_icon;
  auto file = read(fs::path(KAVRO_SOURCE_DIR) / "apps/agent/icons/icon.ico");
  ASSERT_EQ(icon.size(), file.size());
  // The file is read as chars, so each char is cast to an unsigned byte before it is compared with
  // the icon's `std::uint8_t`.
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), file.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  // An icon directory (reserved 0, type 1) of seven images.
  ASSERT_GE(icon.size(), 6u);
  // Each header field is a little-endian 16-bit number, low byte first; for example the count
  // bytes 07 00 give 7 | 0 << 8 = 7.
  EXPECT_EQ(icon[0] | icon[1] << 8, 0);
  EXPECT_EQ(icon[2] | icon[3] << 8, 1);
  EXPECT_EQ(icon[4] | icon[5] << 8, 7);
}

TEST(Manifest, PagePermissions) {
  const auto& t = context().permissions;
  // Each allowed key is "group|command"; the per-group counts below add up to the same 97
  // (8+4+5+22+8+1+12+4+4+29).
  EXPECT_EQ(t.allowed.size(), 97u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_FALSE(t.app_has_own_list);
  // Every grant in the table must equal this one value, which names only the window "main".
  const shell::Grant grant{true, {"main"}, {}};
  std::map<std::string, std::size_t> per_group;
  for (const auto& [key, grants] : t.allowed) {
    // The group is the text before the first '|'; for "window|close" that is "window".
    per_group[key.substr(0, key.find('|'))]++;
    // "window|is_fullscreen" is the only key that carries two grants, both equal to `grant`; every
    // other key carries one.
    std::size_t expected = key == "window|is_fullscreen" ? 2 : 1;
    ASSERT_EQ(grants.size(), expected) << key;
    for (const auto& g : grants) EXPECT_EQ(g, grant) << key;
  }
  EXPECT_EQ(per_group, (std::map<std::string, std::size_t>{{"app", 8},
                                                           {"event", 4},
                                                           {"image", 5},
                                                           {"menu", 22},
                                                           {"path", 8},
                                                           {"resources", 1},
                                                           {"tray", 12},
                                                           {"updater", 4},
                                                           {"webview", 4},
                                                           {"window", 29}}));
  // What the page uses is granted; what would change the window otherwise is not.
  for (auto key : {"event|listen", "event|unlisten", "app|version", "window|is_fullscreen",
                   "window|set_fullscreen", "window|toggle_maximize"})
    EXPECT_TRUE(shell::allows(t, key, "main", true)) << key;
  // Refused keys include commands that are absent from the table and "get_profile", which has no
  // group at all.
  for (auto key : {"window|set_title", "window|close", "window|set_size", "window|hide", "app|exit",
                   "webview|create_webview", "get_profile"})
    EXPECT_FALSE(shell::allows(t, key, "main", true)) << key;
  // The same allowed key is refused for any window label other than "main", and when the last
  // argument is false.
  EXPECT_FALSE(shell::allows(t, "window|is_fullscreen", "other", true));
  EXPECT_FALSE(shell::allows(t, "window|is_fullscreen", "main", false));
}

TEST(Manifest, GlobalScriptsAndTheirDigests) {
  const auto& c = context();
  ASSERT_EQ(c.global_scripts.size(), 2u);
  ASSERT_EQ(c.assets.global_script_digests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Each digest must be exactly what `script_digest` gives for the script at the same index, and
    // 53 characters long.
    EXPECT_EQ(c.assets.global_script_digests[i], shell::script_digest(c.global_scripts[i]));
    EXPECT_EQ(c.assets.global_script_digests[i].size(), 53u);
  }
  // The order is fixed: the bridge script comes first and the updater script second, matching the
  // digest order used in the policy.
  EXPECT_EQ(c.global_scripts[0], read(fs::path(KAVRO_SOURCE_DIR) / "platform/shell/js/bridge.js"));
  EXPECT_EQ(c.global_scripts[1], read(fs::path(KAVRO_SOURCE_DIR) / "platform/shell/js/updater.js"));
  ASSERT_EQ(c.assets.page_digests.size(), 1u);
  // index.html is the only page with a digest entry, and that entry is empty.
  EXPECT_TRUE(c.assets.page_digests.at("/index.html").empty());
}

// Every page file comes back from the shell byte for byte; index.html with
// the policy and the two global digests, and nothing else, at the top of its head.
TEST(Manifest, PageFilesRoundTrip) {
  const auto& c = context();
  fs::path ui = fs::path(KAVRO_SOURCE_DIR) / "apps/agent/ui";
  std::set<std::string> on_disk;
  // Hidden files (names starting with '.') are left out; each path becomes "/" plus its path
  // relative to ui with forward slashes, the same form the embedded asset keys use.
  for (const auto& e : fs::recursive_directory_iterator(ui))
    if (e.is_regular_file() && !e.path().filename().string().starts_with("."))
      on_disk.insert("/" + fs::relative(e.path(), ui).generic_string());
  std::set<std::string> embedded;
  for (const auto& [path, stream] : c.assets.assets) embedded.insert(path);
  // The embedded set must match the folder exactly, with no extra and no missing files.
  EXPECT_EQ(embedded, on_disk);
  for (auto required : {"/index.html", "/app.js", "/style.css", "/version.js", "/icon.png"})
    EXPECT_TRUE(embedded.contains(required)) << required;

  auto policy = c.content_security_policy;
  // 17 is the length of "script-src 'self'", so the digests go right after it; for example
  // "script-src 'self'; style-src" becomes "script-src 'self' D0 D1; style-src".
  policy.replace(policy.find("script-src 'self'") + 17, 0,
                 " " + c.assets.global_script_digests[0] + " " + c.assets.global_script_digests[1]);
  for (const auto& path : embedded) {
    // The asset is served with the plain policy, and the shell itself is expected to add the
    // digests that the test put into `policy`.
    auto served = shell::serve_asset(c.assets, c.content_security_policy, path);
    ASSERT_TRUE(served) << path << ": " << served.error().render();
    auto source = read(ui / path.substr(1));
    if (path == "/index.html") {
      EXPECT_EQ(served->body, shell::insert_policy_meta(source, policy));
      // The meta tag must come right after "<head>", before anything else in the head.
      EXPECT_NE(served->body.find("<head><meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                  policy + "\">"),
                std::string::npos);
    } else {
      EXPECT_EQ(served->body, source) << path;
    }
  }
}

TEST(Manifest, VersionTexts) {
  // A version is exactly three dot-separated decimal numbers, and numbers of several digits are
  // accepted.
  EXPECT_EQ(parse_version("0.1.11").value(), (shell::Version{0, 1, 11}));
  EXPECT_EQ(parse_version("10.20.300").value(), (shell::Version{10, 20, 300}));
  // Refused inputs: empty text, two or four parts, a leading zero ("01"), letters, a trailing '-',
  // an empty part, a leading space and a sign.
  for (auto bad : {"", "0.1", "0.1.11.2", "0.01.1", "a.b.c", "0.1.11-", "1..2", " 0.1.1", "0.1.-1"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

}  // namespace
}  // namespace kavro::agent
