/*
 * Finds, reads and parses the configuration files an installer puts in place. find_config_file
 * looks in the configuration folder, then beside the executable. load_profile uses it, together
 * with the parsed agent.json, to list what is missing. load_connection_settings starts from
 * load_profile and then reads ca.crt, plus the client certificate and key when both exist. Files
 * are read with POSIX open and read, so a failure carries the system's errno text.
 */
#include "apps/agent/config.hpp"

#include "common/log.hpp"
#include "net/json_text_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kavro::agent {
namespace {

// The whole content of a file, or the system's description of the failure.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // errno is read when the lambda is called, so it must be called before anything else, such as
  // close, can change errno.
  auto failure = [] { return Error(std::system_category().message(errno)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure();
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other negative result ends the read with the
    // error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close so the message is still the read's own errno.
      Error error = failure();
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Result<std::string>(boost::system::in_place_value, std::move(content));
}

// The server address of agent.json, or nothing for any reason at all.
std::optional<std::string> server_address(const AppHandle& app) {
  auto path = find_config_file(app, "agent.json");
  if (!path) return std::nullopt;
  auto bytes = read_whole_file(*path);
  if (!bytes) return std::nullopt;
  auto settings = read_agent_settings(*bytes);
  // An agent.json whose server string is empty counts as missing, the same as an absent,
  // unreadable or malformed file.
  if (!settings || settings->server.empty()) return std::nullopt;
  return std::move(settings->server);
}

Result<std::string> read_config_file(const std::filesystem::path& path, std::string_view name) {
  auto bytes = read_whole_file(path);
  // A file that vanished after find_config_file located it renders as, for example, "reading
  // ca.crt: No such file or directory".
  if (!bytes) return std::move(bytes).error().context("reading " + std::string(name));
  return bytes;
}

// Whoever installs or repairs the program by hand learns from the log where
// the files are expected; the page's set-up text names only what is missing.
void log_folders_searched(const AppHandle& app, const std::vector<std::string>& missing) {
  std::string items, folders;
  // With both items missing this gives "server address (agent.json), server certificate (ca.crt)".
  for (const auto& item : missing) items += (items.empty() ? "" : ", ") + item;
  for (const auto& folder : {app.config_dir(), app.executable_dir()})
    if (folder) folders += (folders.empty() ? "" : ", then ") + folder->string();
  if (folders.empty())
    folders = "no folder: neither the configuration folder nor the executable's is known";
  kavro::log::get(config_log_target)
      ->warn("not set up (missing: {}); configuration files are looked up in {}", items, folders);
}

}  // namespace

std::optional<std::filesystem::path> find_config_file(const AppHandle& app, std::string_view name) {
  for (const auto& folder : {app.config_dir(), app.executable_dir()}) {
    if (!folder) continue;
    auto path = *folder / name;
    std::error_code ec;
    // Only the error code matters: a path whose metadata can be read is returned even when it is a
    // folder.
    [[maybe_unused]] auto status = std::filesystem::status(path, ec);
    if (!ec) return path;
  }
  return std::nullopt;
}

net::ReadResult<AgentSettings> read_agent_settings(std::string_view bytes) {
  // One member, "server", and it is required.
  static constexpr std::string_view members[] = {"server"};
  static constexpr net::RecordShape shape{
      .type_text = "struct AgentSettings",
      .length_text = "struct AgentSettings with 1 element",
      .members = members,
      .required = 1,
  };
  net::JsonTextReader in(bytes);
  AgentSettings settings;
  // The settings are accepted only when the record reads and finish also succeeds afterwards.
  bool ok = net::read_record(
                in, shape, [&](std::size_t) { return in.read_required_string(settings.server); }) &&
            in.finish();
  if (!ok) return in.error();
  return settings;
}

Profile load_profile(const AppHandle& app) {
  Profile profile;
  if (auto server = server_address(app)) {
    profile.server = std::move(*server);
  } else {
    profile.missing.emplace_back(missing_server_address);
  }
  // Only whether ca.crt can be found is checked here; its content is read in
  // load_connection_settings.
  if (!find_config_file(app, "ca.crt")) profile.missing.emplace_back(missing_server_certificate);
  profile.configured = profile.missing.empty();
  // Because load_connection_settings calls this, every sign-in attempt on an incomplete
  // installation logs the warning again.
  if (!profile.configured) log_folders_searched(app, profile.missing);
  return profile;
}

Result<net::ConnectionSettings> load_connection_settings(const AppHandle& app) {
  Profile profile = load_profile(app);
  if (!profile.configured) {
    std::string items;
    for (const auto& item : profile.missing) {
      if (!items.empty()) items += ", ";
      items += item;
    }
    // For example: "This copy of the Agent isn't set up (missing: server certificate (ca.crt)).
    // Reinstall it from the download page."
    return Error("This copy of the Agent isn't set up (missing: " + items +
                 "). Reinstall it from the download page.");
  }

  net::ConnectionSettings settings;
  settings.server = std::move(profile.server);
  auto ca_path = find_config_file(app, "ca.crt");
  // Looked up again because the file can disappear between load_profile and this point.
  if (!ca_path) return Error("ca.crt is missing");
  auto ca = read_config_file(*ca_path, "ca.crt");
  if (!ca) return std::move(ca).error();
  settings.ca = std::move(*ca);

  auto cert_path = find_config_file(app, "agent.crt");
  auto key_path = find_config_file(app, "agent.key");
  // The client identity is set only when both files are found; either one alone is ignored, and
  // settings.identity stays unset.
  if (cert_path && key_path) {
    auto cert = read_config_file(*cert_path, "agent.crt");
    if (!cert) return std::move(cert).error();
    auto key = read_config_file(*key_path, "agent.key");
    if (!key) return std::move(key).error();
    settings.identity = net::ClientIdentity{std::move(*cert), std::move(*key)};
  }
  return settings;
}

}  // namespace kavro::agent
