// The program's standard log: one line per event on standard output.
//
//   2026-12-13T18:48:45.123Z  INFO kavro_net: message
//
// The level filter comes from KAVRO_LOG: a level ("debug"), per-target items
// ("kavro_net=trace,warn"), or both; "info" when absent or not a valid filter.
// Colours are on unless NO_COLOR is set to a non-empty value.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::log {

inline constexpr const char* filter_variable = "KAVRO_LOG";

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  spdlog::level::level_enum level_for(std::string_view target) const;
};

// nullopt when the text is not a valid filter.
std::optional<Filter> parse_filter(std::string_view text);

struct Options {
  std::optional<std::string> filter;    // the variable's content, if set
  std::optional<std::string> no_color;  // NO_COLOR's content, if set
};
Options options_from_environment();

// Installs the writer and filter process-wide; may be called again (tests).
// When `sink` is given, lines go there instead of standard output.
void init(const Options& options, spdlog::sink_ptr sink = nullptr);

// The logger of one target, created on first use with the installed writer.
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace kavro::log
