/*
 * Tests the strict semantic version parser, rendering back to text, and precedence. parse_semver
 * must refuse leading zeros, empty identifiers or parts, a "v" prefix, surrounding blanks,
 * non-ASCII identifiers and numbers too big for 64 bits. to_string must return the text that was
 * parsed. newer_than must order each neighbouring pair in an ascending list, and build metadata
 * must leave compare_precedence unchanged.
 */
#include "platform/updater/semver.hpp"

#include <gtest/gtest.h>

namespace kavro::updater {
namespace {

TEST(SemVer, ParsesOnlyTheStrictForm) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"0.1.11", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0+build.5", true},
      {"1.0.0-rc.1+sha.abc", true},
      {"1.0.0-x-y-z.--", true},
      {"18446744073709551615.0.0", true},
      {"1.0", false},
      {"1.0.0.0", false},
      {"01.0.0", false},
      {"1.0.0-01", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"v1.0.0", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"", false},
      {"18446744073709551616.0.0", false},
      {"1.0.0-é", false},
      {"-1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
}

TEST(SemVer, RendersWhatItParsed) {
  for (const char* text : {"0.1.11", "1.2.3-rc.1", "1.2.3-rc.1+build.7", "4.5.6+x"})
    EXPECT_EQ(parse_semver(text)->to_string(), text);
}

TEST(SemVer, PrecedenceFollowsTheRules) {
  // Each is lower than the next (the example order of semver.org, and more).
  const char* ascending[] = {"0.1.9",       "0.1.11",        "0.2.0",
                             "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.10.0",      "2.0.0"};
  // Only neighbours are compared, in both directions, so a pair that compares equal fails the
  // test.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *parse_semver(ascending[i]);
    auto b = *parse_semver(ascending[i + 1]);
    EXPECT_TRUE(newer_than(b, a)) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_FALSE(newer_than(a, b)) << ascending[i] << " > " << ascending[i + 1];
  }
}

TEST(SemVer, BuildMetadataDoesNotCount) {
  auto a = *parse_semver("0.1.11+build.1");
  auto b = *parse_semver("0.1.11+build.2");
  EXPECT_EQ(compare_precedence(a, b), std::strong_ordering::equal);
  // Equal precedence means not newer, so a version differing only in build metadata is not newer
  // than the plain version.
  EXPECT_FALSE(newer_than(a, *parse_semver("0.1.11")));
}

}  // namespace
}  // namespace kavro::updater
