// What one sign-in reads from the configuration files and hands to the TLS
// set-up and the connect step.
#pragma once

#include <optional>
#include <string>

namespace kavro::net {

struct ClientIdentity {
  std::string cert_chain;   // the whole of agent.crt (PEM)
  std::string private_key;  // the whole of agent.key (PEM); never logged
};

struct ConnectionSettings {
  std::string server;  // host[:port], as written in agent.json
  std::string ca;      // the whole of ca.crt (PEM)
  std::optional<ClientIdentity> identity;
};

}  // namespace kavro::net
