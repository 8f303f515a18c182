// The one sentence a technician sees for a failed connection.
#pragma once

#include "common/error.hpp"

#include <string>

namespace kavro::agent {

// Renders the error's chain ("connecting to wss://…: …") and picks the
// sentence by what its causes mention (the server's URL is not one): a refused
// password-only sign-in (401, 403), an unverifiable server identity, an
// unreachable server, or else the rendered text itself.
std::string friendly_connection_error(Error error);

}  // namespace kavro::agent
