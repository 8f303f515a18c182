// The JSON texts that answer the page's get_profile and login: compact, with
// the members in a fixed order and strings escaped as the records are.
#pragma once

#include "apps/agent/agent.hpp"
#include "apps/agent/config.hpp"

#include <string>

namespace kavro::agent {

// {"configured":…,"server":…,"missing":[…]}
std::string write_profile(const Profile& profile);

// {"user":…,"role":…,"devices":[…]}; `devices` is always there, each element
// as write_device_info writes it.
std::string write_sign_in_result(const SignInResult& result);

}  // namespace kavro::agent
