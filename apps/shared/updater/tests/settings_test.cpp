#include "apps/shared/updater/agent_settings.hpp"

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

  for (const char* bad : {"[]", "{}", R"({"endpoints":"x","pubkey":"k"})",
                          R"({"endpoints":[1],"pubkey":"k"})", R"({"endpoints":[],"pubkey":5})",
                          R"({"endpoints":[],"pubkey":"k","windowsInstallMode":"passive"})",
                          R"({"plainHttpAllowed":"yes","endpoints":[],"pubkey":"k"})", "{"})
    EXPECT_FALSE(settings_from_json(bad)) << bad;
}

}  // namespace
}  // namespace kavro::updater
