// Reading a command's arguments out of a Call, with the shell's argument
// errors as the texts the page sees:
//
//   "command send missing required key msg"
//   "invalid args `msg` for command `send`: missing field `t`"
//
//   auto msg = kavro::shell::arg_as(call, "msg", kavro::net::msg_from_value);
//   auto user = kavro::shell::string_arg(call, "user");
//   if (!user) call.responder.reject(user.error().render());
#pragma once

#include "common/error.hpp"
#include "platform/shell/commands.hpp"

#include <string>
#include <string_view>
#include <type_traits>

namespace kavro::shell {

namespace detail {
inline std::string failure_text(const std::string& s) {
  return s;
}
inline std::string failure_text(const Error& e) {
  return e.render();
}
template <class E>
requires requires(const E& e) {
  std::string(e.message);
}
std::string failure_text(const E& e) {
  return std::string(e.message);
}
Error invalid_argument(const Call& call, std::string_view key, std::string message);
}  // namespace detail

// The argument's value; the missing-key error when the call has no such member.
Result<const nlohmann::json*> arg(const Call& call, std::string_view key);

// The argument read by `reader` (a callable taking the value and returning a
// result whose error is a text, an Error or has a `message`); its failure is
// wrapped in the invalid-args text.
template <class Reader>
auto arg_as(const Call& call, std::string_view key, Reader&& reader)
    -> Result<typename std::remove_cvref_t<
        decltype(reader(std::declval<const nlohmann::json&>()))>::value_type> {
  auto value = arg(call, key);
  if (!value) return value.error();
  auto read = reader(**value);
  if (!read) return detail::invalid_argument(call, key, detail::failure_text(read.error()));
  return {boost::system::in_place_value, std::move(*read)};
}

// A JSON string, taken whole.
Result<std::string> string_arg(const Call& call, std::string_view key);
// true or false.
Result<bool> bool_arg(const Call& call, std::string_view key);

}  // namespace kavro::shell
