/*
 * Pins the updater settings built into the agent. agent_updater_settings must give one plain-HTTP
 * endpoint, quiet install mode, and a public key that decodes and equals the base64 of the
 * committed key file. settings_to_json writes the members in a fixed order. settings_from_json
 * must read that text back to an equal value and reject malformed input. The last test checks that
 * a default UpdaterOptions carries the periods and limits used in production.
 */
#include "apps/shared/updater/agent_settings.hpp"
#include "apps/shared/updater/updater_task.hpp"

#include "platform/updater/minisign.hpp"
#include "tests/update_server/tools.hpp"

#include <gtest/gtest.h>

namespace kavro::updater {
namespace {

TEST(AgentSettings, HoldTheValuesOfTheManifest) {
  auto s = agent_updater_settings();
  EXPECT_TRUE(s.plain_http_allowed);
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_TRUE(s.endpoints[0].starts_with("http://"));
  EXPECT_TRUE(s.endpoints[0].ends_with("/updates/remote/agent/latest.json"));
  EXPECT_EQ(s.install_mode, InstallMode::quiet);
  EXPECT_EQ(s.public_key.size(), 152u);
  EXPECT_TRUE(decode_public_key(s.public_key));
}

TEST(AgentSettings, PublicKeyIsTheCommittedKeyFile) {
  auto file = update_test::read_file(KAVRO_SOURCE_DIR "/keys/kavro-update.pub");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(agent_updater_settings().public_key, update_test::base64(file));
}

TEST(AgentSettings, JsonFormKeepsOrderAndRoundTrips) {
  auto s = agent_updater_settings();
  auto json = settings_to_json(s);
  EXPECT_EQ(json, R"({"plainHttpAllowed":true,"endpoints":[")" + s.endpoints[0] +
                      R"("],"pubkey":")" + s.public_key + R"(","windowsInstallMode":"quiet"})");
  auto back = settings_from_json(json);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, s);

  // Each must fail: a top-level array, missing endpoints and pubkey, wrong member types, an
  // unknown install mode and an unfinished object.
  for (const char* bad : {"[]", "{}", R"({"endpoints":"x","pubkey":"k"})",
                          R"({"endpoints":[1],"pubkey":"k"})", R"({"endpoints":[],"pubkey":5})",
                          R"({"endpoints":[],"pubkey":"k","windowsInstallMode":"passive"})",
                          R"({"plainHttpAllowed":"yes","endpoints":[],"pubkey":"k"})", "{"})
    EXPECT_FALSE(settings_from_json(bad)) << bad;
}

// The program starts the updater with the default options: these are the
// periods and bounds it really runs with.
TEST(AgentSettings, ProductionPeriodsAndBounds) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const UpdaterOptions used{};
  struct Row {
    const char* name;
    std::int64_t value;
    std::int64_t expected;
  };
  // 21600 s is six hours, 1048576 bytes is 1 MiB, 1073741824 bytes is 1 GiB and 300 s is five
  // minutes. Durations are cut to whole seconds before comparing.
  const Row rows[] = {
      {"seconds between checks", duration_cast<seconds>(used.periods.between_checks).count(),
       21600},
      {"seconds between idle polls", duration_cast<seconds>(used.periods.idle_poll).count(), 20},
      {"seconds an install is blocked", used.periods.install_block_seconds, 86400},
      {"bytes of a release manifest", static_cast<std::int64_t>(used.limits.manifest_bytes),
       1048576},
      {"bytes of a package", static_cast<std::int64_t>(used.limits.package_bytes), 1073741824},
      {"seconds without a byte", duration_cast<seconds>(used.limits.stall).count(), 300},
  };
  for (const auto& r : rows) EXPECT_EQ(r.value, r.expected) << r.name;
}

}  // namespace
}  // namespace kavro::updater
