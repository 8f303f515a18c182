/*
 * Checks a page's command call before anything acts on it. parse_call first rejects an empty,
 * overlong or control-character command name, then arguments that are too large or nest too
 * deeply, and only then parses the JSON, so the cheap depth scan runs before the parser sees the
 * text. Blank or null arguments become an empty object, and anything other than an object is
 * refused. builtin_key tells the shell's built-in commands apart from the program's own.
 */
#include "platform/shell/call_message.hpp"

namespace kavro::shell {
namespace {

constexpr std::string_view builtin_prefix = "plugin:";

Error invalid(std::string_view command, std::string why) {
  return Error("invalid args for command `" + std::string(command) + "`: " + why);
}

// Rejects C0 control characters and DEL; bytes from 0x80 up pass, so UTF-8 names are accepted.
bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

// Counts brackets only outside strings, and a backslash inside a string skips the next character,
// so a quoted "\"[" adds no depth. A closer never drives depth below zero, so "]][" gives 1.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<ParsedCall> parse_call(std::string_view command, std::string_view args_json) {
  if (command.empty()) return Error("the call names no command");
  if (command.size() > max_command_bytes || !printable(command))
    return Error("the call names no valid command");
  if (args_json.size() > max_args_bytes)
    return invalid(command,
                   "the arguments are larger than " + std::to_string(max_args_bytes) + " bytes");
  if (nesting_depth(args_json) > max_args_depth)
    return invalid(command,
                   "the arguments nest deeper than " + std::to_string(max_args_depth) + " levels");
  ParsedCall call{std::string(command), nlohmann::json::object()};
  // Empty or whitespace-only arguments count as no arguments and become an empty object.
  if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) return call;
  try {
    call.args = nlohmann::json::parse(args_json);
  } catch (const nlohmann::json::parse_error& e) {
    return invalid(command,
                   "the arguments are not JSON (error at byte " + std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    return invalid(command, "the arguments hold a number out of range");
  }
  // A literal null is treated like absent arguments.
  if (call.args.is_null()) call.args = nlohmann::json::object();
  if (!call.args.is_object()) return invalid(command, "the arguments are not a JSON object");
  return call;
}

std::optional<std::string> builtin_key(std::string_view command) {
  // For example, "plugin:window|close" gives "window|close"; the rest of the name is not checked
  // for a '|'.
  if (!command.starts_with(builtin_prefix)) return std::nullopt;
  return std::string(command.substr(builtin_prefix.size()));
}

}  // namespace kavro::shell
