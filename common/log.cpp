/*
 * Gives each named logger a level from a filter and routes every logger through one shared
 * forwarding sink. parse_filter turns text such as "info,kavro::net=debug" into a fallback level
 * plus per-target levels, and Filter::level_for picks the level for a name. init() swaps the
 * sink's destination and re-levels the loggers made so far. get() hands out one logger per name,
 * running init() from the environment first if it has not run yet. All shared state sits in one
 * function-local State behind its mutex.
 */
#include "common/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace kavro::log {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 6> names{{
      {"trace", spdlog::level::trace},
      {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},
      {"off", spdlog::level::off},
  }};
  for (auto [name, level] : names) {
    if (s.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < s.size(); ++i)
      same = same && (s[i] | 0x20) == name[i];
    if (same) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The level as five characters: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::array<std::string_view, 7> texts{"TRACE", "DEBUG", " INFO", " WARN",
                                                           "ERROR", "ERROR", "  OFF"};
    // Indexed by spdlog's level order (trace, debug, info, warn, err, critical, off), so critical
    // also prints as ERROR.
    auto t = texts[static_cast<std::size_t>(msg.level)];
    dest.append(t.data(), t.data() + t.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

struct State {
  std::mutex mutex;
  Filter filter;
  bool initialised = false;
  // Loggers write to this one sink; init() swaps what it forwards to, so loggers
  // that modules already hold follow a later init().
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
  static State s;
  return s;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*');
  // Gives a UTC timestamp with fractional seconds, then the five-character level inside the colour
  // markers, then the logger name and the message.
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  // The longest matching target prefix wins ("kavro_agent_lib" covers its modules).
  std::size_t best = 0;
  auto level = fallback;
  for (const auto& [name, lvl] : targets) {
    bool matches = target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
    // A name matches the whole target, or a prefix of it that ends at "::". So "net" covers
    // "net::ws" but not "network". With kavro=warn,kavro::net=debug, target kavro::net::ws gets
    // debug. When two matches have equal length, the later entry wins.
    if (matches && name.size() >= best) {
      best = name.size();
      level = lvl;
    }
  }
  return level;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty items from doubled or trailing commas are skipped. Any bad item rejects the whole
    // filter, and text with no items yields none.
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      // A later bare level replaces an earlier one.
      filter.fallback = *level;
    } else {
      auto name = trim(item.substr(0, eq));
      auto level = parse_level(trim(item.substr(eq + 1)));
      if (name.empty() || !level) return std::nullopt;
      filter.targets.emplace_back(std::string(name), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

Options options_from_environment() {
  Options o;
  if (const char* f = std::getenv(filter_variable)) o.filter = f;
  if (const char* c = std::getenv("NO_COLOR")) o.no_color = c;
  return o;
}

void init(const Options& options, spdlog::sink_ptr sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // An absent or unparsable filter falls back to a default Filter rather than failing.
  s.filter = options.filter ? parse_filter(*options.filter).value_or(Filter{}) : Filter{};
  if (!sink) {
    auto color = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    bool no_color = options.no_color && !options.no_color->empty();
    // A NO_COLOR that is set but empty leaves colour on. Colour is forced rather than detected, so
    // escape codes are written even when output is not a terminal.
    color->set_color_mode(no_color ? spdlog::color_mode::never : spdlog::color_mode::always);
    sink = color;
  }
  sink->set_formatter(make_formatter());
  s.sink->set_sinks({sink});
  // Loggers made before this call take their levels from the new filter.
  for (auto& logger : s.loggers) logger->set_level(s.filter.level_for(logger->name()));
  s.initialised = true;
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& s = state();
  bool needs_init = false;
  {
    std::lock_guard lock(s.mutex);
    needs_init = !s.initialised;
  }
  // The lock is released before init(), which takes the same non-recursive mutex. Two first
  // callers may both run init(); the second simply repeats it.
  if (needs_init) init(options_from_environment());  // used before start-up set it (tests)
  std::lock_guard lock(s.mutex);
  for (auto& logger : s.loggers)
    if (logger->name() == target) return logger;
  auto logger = std::make_shared<spdlog::logger>(target, s.sink);
  logger->set_level(s.filter.level_for(target));
  // Flushing at trace and above means every message is flushed as soon as it is written.
  logger->flush_on(spdlog::level::trace);
  s.loggers.push_back(logger);
  return logger;
}

}  // namespace kavro::log
