// A page's command call as it reaches the shell: the command's name and its
// arguments as JSON text, checked and parsed before anything acts on them.
#pragma once

#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::shell {

// Far above anything the page sends (a signaling record with an SDP is a few
// kilobytes) and low enough that parsing never stalls anything.
inline constexpr std::size_t max_args_bytes = 8 * 1024 * 1024;
inline constexpr std::size_t max_command_bytes = 256;
// Objects and arrays nested deeper than this are refused unparsed.
inline constexpr std::size_t max_args_depth = 128;

struct ParsedCall {
  std::string command;
  nlohmann::json args;  // an object
};

// Fails with the text the page's promise is rejected with.
Result<ParsedCall> parse_call(std::string_view command, std::string_view args_json);

// The deepest nesting of objects and arrays in a JSON text, counted without
// parsing it (brackets inside strings do not count).
std::size_t nesting_depth(std::string_view json_text);

// Built-in commands are called as "plugin:<group>|<command>"; their key is
// "<group>|<command>". nullopt for one of the program's own commands.
std::optional<std::string> builtin_key(std::string_view command);

}  // namespace kavro::shell
