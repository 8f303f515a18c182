/*
 * Implements the argument readers built on arg_as. A missing key, or args that are not an object,
 * gives the missing-key text. A value of the wrong JSON type gives the invalid-args text wrapped
 * around net::invalid_type's description.
 */
#include "platform/shell/args.hpp"

#include "net/msg_value.hpp"
#include "net/read_messages.hpp"

namespace kavro::shell {

Error detail::invalid_argument(const Call& call, std::string_view key, std::string message) {
  return Error("invalid args `" + std::string(key) + "` for command `" + call.command +
               "`: " + message);
}

Result<const nlohmann::json*> arg(const Call& call, std::string_view key) {
  // Args that are not an object, such as null or an array, are treated like a missing key.
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    // Points into call.args, so it stays usable only while the Call lives.
    if (it != call.args.end()) return &*it;
  }
  return Error("command " + call.command + " missing required key " + std::string(key));
}

Result<std::string> string_arg(const Call& call, std::string_view key) {
  return arg_as(call, key, [](const nlohmann::json& v) -> Result<std::string> {
    if (!v.is_string()) return Error(net::invalid_type(net::Found::of_value(v), "a string"));
    return {boost::system::in_place_value, v.get<std::string>()};
  });
}

Result<bool> bool_arg(const Call& call, std::string_view key) {
  return arg_as(call, key, [](const nlohmann::json& v) -> Result<bool> {
    if (!v.is_boolean()) return Error(net::invalid_type(net::Found::of_value(v), "a boolean"));
    return v.get<bool>();
  });
}

}  // namespace kavro::shell
