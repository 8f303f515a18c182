// The configuration files an installer puts in place (agent.json, ca.crt,
// agent.crt, agent.key): where they are found, whether the installation is
// complete, and what one sign-in needs. Nothing is cached: every call looks
// the files up and reads them afresh.
#pragma once

#include "common/error.hpp"
#include "net/connection_settings.hpp"
#include "net/msg.hpp"
#include "platform/app_handle.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::agent {

// The record in agent.json: {"server": "host[:port]"}, taken as written.
struct AgentSettings {
  std::string server;
  friend bool operator==(const AgentSettings&, const AgentSettings&) = default;
};

// What get_profile answers; `configured` exactly when `missing` is empty.
struct Profile {
  bool configured = false;
  std::string server;                // empty when not available
  std::vector<std::string> missing;  // the items below, in this order
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The standard log's target of the configuration's lines.
inline constexpr const char* config_log_target = "kavro_agent_lib::config";

inline constexpr std::string_view missing_server_address = "server address (agent.json)";
inline constexpr std::string_view missing_server_certificate = "server certificate (ca.crt)";

// The path of a configuration file: first in the program's configuration
// folder, then beside the executable. The first path whose metadata can be
// read wins, even a folder or an unreadable file; nullopt when neither has it.
std::optional<std::filesystem::path> find_config_file(const AppHandle& app, std::string_view name);

// An AgentSettings from the whole content of agent.json (an object, or an
// array holding only the server string), or the JSON reader's error.
net::ReadResult<AgentSettings> read_agent_settings(std::string_view bytes);

// Never fails: every problem becomes an entry of `missing`. When anything is
// missing, the standard log says what and which folders were searched.
Profile load_profile(const AppHandle& app);

// What a sign-in needs, read afresh. On failure the error renders as the text
// for the technician: the set-up text, "ca.crt is missing", or "reading ca.crt: "
// (agent.crt, agent.key) and the system's description.
Result<net::ConnectionSettings> load_connection_settings(const AppHandle& app);

}  // namespace kavro::agent
