/*
 * Builds the JSON answer texts by appending to a single string. Each writer opens a brace and
 * writes every member as a quoted name and a colon through write_name. The value then goes through
 * net's string or list writers, and the writer closes the brace.
 */
#include "apps/agent/command_answers.hpp"

#include "net/json_write.hpp"

namespace kavro::agent {
namespace {

// The name is appended as it stands, with no escaping, so only fixed literal names should pass
// through here.
void write_name(std::string_view name, std::string& out) {
  out += '"';
  out += name;
  out += "\":";
}

}  // namespace

std::string write_profile(const Profile& profile) {
  std::string out = "{";
  write_name("configured", out);
  out += profile.configured ? "true" : "false";
  out += ',';
  write_name("server", out);
  net::write_string(profile.server, out);
  out += ',';
  write_name("missing", out);
  // Each missing item goes through write_string, so it is escaped like any other string value; an
  // empty list is written as [].
  net::write_list(
      profile.missing, [](const std::string& s, std::string& o) { net::write_string(s, o); }, out);
  out += '}';
  return out;
}

std::string write_sign_in_result(const SignInResult& result) {
  std::string out = "{";
  write_name("user", out);
  net::write_string(result.user, out);
  out += ',';
  write_name("role", out);
  net::write_string(result.role, out);
  out += ',';
  write_name("devices", out);
  net::write_list(
      result.devices,
      [](const net::DeviceInfo& d, std::string& o) { net::write_device_info(d, o); }, out);
  out += '}';
  return out;
}

}  // namespace kavro::agent
