/*
 * Tests parse_release on release manifests. A manifest gives either a platforms object with a
 * "windows-x86_64" entry or a top-level url and signature, and its version comes from "version" or
 * "name". The rejection table pins exact messages for a missing platform, url or signature, and
 * elsewhere only requires some message. Other tests check that deeply nested ignored values parse,
 * and that is_rfc3339_date_time holds strictly to RFC 3339.
 */
#include "platform/updater/release.hpp"

#include <gtest/gtest.h>

namespace kavro::updater {
namespace {

// Only windows-x86_64 is looked for, so a manifest that offers other platforms or none gets this
// message.
constexpr const char* missing_platform =
    "None of the fallback platforms `[\"windows-x86_64\"]` were found in the response "
    "`platforms` object";

TEST(ReleaseManifest, ReadsThePlatformEntry) {
  // Other platforms and unknown members such as "extra" are ignored.
  auto r = parse_release(R"({"version":"0.2.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",
      "platforms":{"linux-x86_64":{"url":"http://x/l","signature":"L"},
                   "windows-x86_64":{"url":"http://x/w.exe","signature":"W"}},
      "extra":[1,2,{"deep":true}]})");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->version, "0.2.0");
  EXPECT_EQ(r->notes, "Fixes");
  EXPECT_EQ(r->pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r->url, "http://x/w.exe");
  EXPECT_EQ(r->signature, "W");
}

TEST(ReleaseManifest, AcceptsNameAndTopLevelDownload) {
  auto r = parse_release(R"({"name":"1.0.0-rc.1","url":"http://x/p.zip","signature":"S"})");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->version, "1.0.0-rc.1");
  EXPECT_EQ(r->url, "http://x/p.zip");
  // notes and pub_date are optional and are absent here.
  EXPECT_FALSE(r->notes);
  EXPECT_FALSE(r->pub_date);
}

TEST(ReleaseManifest, RejectsWhatIsNotAManifest) {
  struct Case {
    const char* json;
    const char* message;  // exact text, or nullptr for "some description"
  };
  // Other rejections covered here: a null url counts as not set; pub_date must be a valid
  // date-time, so a nonexistent February 30 fails; version must be a semantic version string;
  // version and name together are refused; a platform entry must be an object; and the last case
  // holds a byte that is not valid UTF-8.
  const Case cases[] = {
      {R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       missing_platform},
      {R"({"version":"0.2.0","platforms":{}})", missing_platform},
      {R"({"version":"0.2.0","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"u"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":null,"signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","pub_date":"yesterday","url":"u","signature":"s"})", nullptr},
      {R"({"version":"0.2.0","pub_date":"2026-02-30T00:00:00Z","url":"u","signature":"s"})",
       nullptr},
      {R"({"version":"0.2.0","pub_date":5,"url":"u","signature":"s"})", nullptr},
      {R"({"version":"0.2.0","notes":["x"],"url":"u","signature":"s"})", nullptr},
      {R"({"version":2,"url":"u","signature":"s"})", nullptr},
      {R"({"version":"two","url":"u","signature":"s"})", nullptr},
      {R"({"version":"0.2.0","name":"0.2.0","url":"u","signature":"s"})", nullptr},
      {R"({"url":"u","signature":"s"})", nullptr},
      {R"({"version":"0.2.0","platforms":[],"url":"u","signature":"s"})", nullptr},
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":"u"}})", nullptr},
      {R"({"version":"0.2.0","url":5,"signature":"s"})", nullptr},
      {R"(["0.2.0"])", nullptr},
      {R"("0.2.0")", nullptr},
      {"<html>502 Bad Gateway</html>", nullptr},
      {R"({"version":"0.2.0",)", nullptr},
      {"", nullptr},
      {"{\"version\":\"0.2.0\xff\"}", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_release(c.json);
    ASSERT_FALSE(r) << c.json;
    if (c.message)
      EXPECT_EQ(r.error().render(), c.message) << c.json;
    else
      EXPECT_FALSE(r.error().render().empty()) << c.json;
  }
}

TEST(ReleaseManifest, SurvivesDeepNesting) {
  std::string deep = R"({"version":"0.2.0","url":"u","signature":"s","junk":)";
  // 200000 nested arrays under an ignored member must still parse; the same depth, unclosed and as
  // the whole input, must fail.
  deep += std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(parse_release(deep));
  EXPECT_FALSE(parse_release(std::string(200000, '[')));
}

TEST(ReleaseManifest, DateTimesFollowRfc3339) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Accepted: lowercase t and z, fractional seconds, numeric offsets including -00:00, the 2024
  // leap day, and a leap second of 60. Refused: 2025-02-29, month 13, hour 24, a missing offset, a
  // space separator, an empty fraction, an offset without a colon, offset hour 24, a date alone,
  // and trailing text.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", true},
      {"2026-01-02t03:04:05z", true},
      {"2026-01-02T03:04:05.123456Z", true},
      {"2026-01-02T03:04:05+05:30", true},
      {"2024-02-29T00:00:00-00:00", true},
      {"2026-12-31T23:59:60Z", true},
      {"2025-02-29T00:00:00Z", false},
      {"2026-13-01T00:00:00Z", false},
      {"2026-01-02T24:00:00Z", false},
      {"2026-01-02T03:04:05", false},
      {"2026-01-02 03:04:05Z", false},
      {"2026-01-02T03:04:05.Z", false},
      {"2026-01-02T03:04:05+0530", false},
      {"2026-01-02T03:04:05+24:00", false},
      {"2026-01-02", false},
      {"2026-01-02T03:04:05Zjunk", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rfc3339_date_time(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace kavro::updater
