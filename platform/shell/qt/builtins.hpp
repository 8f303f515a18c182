// The shell's built-in commands that this shell carries out. Permission is
// checked before any of them runs.
#pragma once

#include "common/error.hpp"
#include "platform/shell/context.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::shell {

class ShellWindow;

struct BuiltinEnv {
  const Context& context;
  ShellWindow& window;                                               // the calling page's window
  std::function<void(std::string event, std::string payload)> emit;  // to every page
  std::uint64_t& next_listener;
};

// nullopt when this shell does not implement `key` ("window|set_fullscreen").
std::optional<Result<nlohmann::json>> call_builtin(std::string_view key, const nlohmann::json& args,
                                                   BuiltinEnv& env);

std::string unsupported_text(std::string_view key);

}  // namespace kavro::shell
