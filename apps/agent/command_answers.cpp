#include "apps/agent/command_answers.hpp"

namespace kavro::agent {
namespace {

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
  out += '[';
  for (std::size_t i = 0; i < profile.missing.size(); ++i) {
    if (i) out += ',';
    net::write_string(profile.missing[i], out);
  }
  out += "]}";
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
  out += '[';
  for (std::size_t i = 0; i < result.devices.size(); ++i) {
    if (i) out += ',';
    net::write_device_info(result.devices[i], out);
  }
  out += "]}";
  return out;
}

}  // namespace kavro::agent
