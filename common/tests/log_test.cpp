/*
 * Tests the KAVRO_LOG filter parser and the line format of the installed logger. Each filter case
 * checks a text against the level for one named target and for any other; capture installs a
 * stream sink, logs one line and then reinstalls the defaults, so each test leaves standard output
 * as the writer.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace kavro::log {
namespace {

struct FilterCase {
  const char* text;
  bool valid;
  spdlog::level::level_enum net;    // level for target kavro_net
  spdlog::level::level_enum other;  // level for any other target
};

TEST(LogFilter, ParsesLevelsAndTargets) {
  const FilterCase cases[] = {
      {"info", true, spdlog::level::info, spdlog::level::info},
      {"DEBUG", true, spdlog::level::debug, spdlog::level::debug},
      {"kavro_net=trace", true, spdlog::level::trace, spdlog::level::info},
      {"warn,kavro_net=debug", true, spdlog::level::debug, spdlog::level::warn},
      {"kavro_net=bogus", false, spdlog::level::info, spdlog::level::info},
      {"loud", false, spdlog::level::info, spdlog::level::info},
      {"", false, spdlog::level::info, spdlog::level::info},
      {"=info", false, spdlog::level::info, spdlog::level::info},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.text);
    EXPECT_EQ(f.has_value(), c.valid) << c.text;
    // An invalid text falls back to a default Filter, which gives info for every target, matching
    // the expected levels of the invalid cases.
    auto filter = f.value_or(Filter{});
    EXPECT_EQ(filter.level_for("kavro_net"), c.net) << c.text;
    EXPECT_EQ(filter.level_for("kavro_shell"), c.other) << c.text;
  }
}

TEST(LogFilter, TargetCoversItsModules) {
  // The target covers its modules after "::" but not a longer name that merely shares its prefix.
  auto f = parse_filter("kavro_agent_lib=error");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("kavro_agent_lib::updater"), spdlog::level::err);
  EXPECT_EQ(f->level_for("kavro_agent_library"), spdlog::level::info);
}

std::string capture(const Options& o, spdlog::level::level_enum level, const char* target) {
  std::ostringstream out;
  init(o, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  get(target)->log(level, "hello {}", 1);
  // Reinstalling the defaults keeps later loggers from writing into a stream that ends with this
  // function.
  init(Options{});
  return out.str();
}

TEST(LogLine, HasTimeLevelTargetAndMessage) {
  auto line = capture(Options{}, spdlog::level::warn, "kavro_net");
  // 2026-12-13T18:48:45.123456Z  WARN kavro_net: hello 1
  ASSERT_GE(line.size(), 28u);
  // Positions 4 and 10 are the date's dash and the T of the timestamp.
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_NE(line.find("Z  WARN kavro_net: hello 1\n"), std::string::npos) << line;
}

TEST(LogLine, InvalidFilterFallsBackToInfo) {
  Options o;
  o.filter = "not a filter";
  // Debug is below the info fallback, so nothing is written.
  EXPECT_EQ(capture(o, spdlog::level::debug, "t1"), "");
  EXPECT_NE(capture(o, spdlog::level::info, "t2").find(" INFO t2: hello 1"), std::string::npos);
}

TEST(LogLine, LoggersHeldEarlierFollowANewFilter) {
  // Fetched before init, so the test checks that a reinstall reaches loggers that already exist,
  // not only new ones.
  auto logger = get("kavro_held");
  std::ostringstream out;
  Options o;
  o.filter = "kavro_held=error";
  init(o, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->warn("dropped");
  logger->error("kept");
  init(Options{});
  EXPECT_EQ(out.str().find("dropped"), std::string::npos);
  EXPECT_NE(out.str().find("ERROR kavro_held: kept"), std::string::npos);
}

}  // namespace
}  // namespace kavro::log
