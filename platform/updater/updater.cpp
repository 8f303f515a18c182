/*
 * Builds a Checker once its settings pass validation, then serves two blocking steps on it. check
 * asks each endpoint in turn for a release manifest and offers the release only if it is newer
 * than the running version. download_and_install decodes the key and signature, downloads,
 * verifies, unpacks, writes the installer file and hands it to the launcher, removing the file if
 * the launch fails. A Checker keeps copies of the settings and options and changes nothing after
 * construction.
 */
#include "platform/updater/updater.hpp"

#include "platform/folders/folders.hpp"
#include "platform/updater/http.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/release.hpp"
#include "platform/updater/semver.hpp"

#include <filesystem>
#include <span>
#include <system_error>

namespace kavro::updater {
namespace {

// A view over the string's bytes, so verification reads the body without copying it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The checks run in a fixed order and the first failure is returned; the decoded key is thrown
// away here and decoded again when a download begins.
Result<Checker> make_checker(const UpdaterSettings& settings, CheckerOptions options) {
  if (settings.endpoints.empty()) return Error("no update endpoint is configured");
  for (const auto& url : settings.endpoints)
    if (!scheme_allowed(url, settings.plain_http_allowed))
      return Error("the update endpoint must use https unless plain HTTP is allowed: " + url);
  if (auto key = decode_public_key(settings.public_key); !key) return key.error();
  if (auto v = parse_semver(options.current_version); !v)
    return std::move(v.error()).context("the running version");

  Checker c;
  c.settings_ = settings;
  c.user_agent_ = "kavro-agent-updater/" + options.current_version;
  // Leaving the launcher unset means the platform's real launcher.
  if (!options.launcher) options.launcher = system_launcher();
  c.options_ = std::move(options);
  return c;
}

// A transport error or a non-success status moves on to the next endpoint and is remembered; 204,
// an unparsable manifest, or a parsed one ends the loop at once. Example: endpoints answering
// [503, 204] give "no update"; a single 404 gives the fetch failure.
Result<std::optional<Update>> Checker::check() const {
  auto current = parse_semver(options_.current_version);
  if (!current) return current.error();
  // Returned only for an empty endpoint list, which make_checker already refuses.
  Error last("no update endpoint is configured");
  for (const auto& endpoint : settings_.endpoints) {
    auto response = http_get({.url = endpoint,
                              .accept = "application/json",
                              .user_agent = user_agent_,
                              .plain_http_allowed = settings_.plain_http_allowed,
                              .body_name = "release manifest",
                              .max_body = options_.limits.manifest_bytes,
                              .stall_limit = options_.limits.stall});
    if (!response) {
      last = std::move(response.error()).context("fetching " + endpoint);
      continue;
    }
    if (response->status == 204) return std::optional<Update>{};
    if (!is_success(response->status)) {
      last = Error("Could not fetch a valid release JSON from the remote");
      continue;
    }
    auto release = parse_release(response->body);
    if (!release) return release.error();
    // Equal or older counts as up to date, for example 0.1.11+b7 against 0.1.11.
    if (!newer_than(release->semver, *current)) return std::optional<Update>{};
    return std::optional<Update>(Update{
        .version = release->version,
        .current_version = options_.current_version,
        .notes = release->notes,
        .pub_date = release->pub_date,
        .download_url = release->url,
        .signature = release->signature,
    });
  }
  return last;
}

Result<void> Checker::download_and_install(const Update& update, const ProgressFn& on_chunk,
                                           const FinishedFn& on_finished) const {
  // The signature and key are checked before the download is spent on them.
  auto key = decode_public_key(settings_.public_key);
  if (!key) return key.error();
  auto signature = decode_signature(update.signature);
  if (!signature) return signature.error();

  auto response = http_get({.url = update.download_url,
                            .accept = "application/octet-stream",
                            .user_agent = user_agent_,
                            .plain_http_allowed = settings_.plain_http_allowed,
                            .body_name = "package",
                            .max_body = options_.limits.package_bytes,
                            .stall_limit = options_.limits.stall,
                            .on_chunk = on_chunk});
  if (!response) return std::move(response.error()).context("downloading " + update.download_url);
  if (!is_success(response->status))
    return Error("Download request failed with status: " + status_text(response->status));
  // Called after the transfer but before verification, so a failure can still follow it.
  if (on_finished) on_finished();

  if (auto ok = verify(*key, *signature, bytes_of(response->body)); !ok) return ok.error();

  // Archives are opened only after the signature has verified the whole body.
  auto installer = unpack_installer(std::move(response->body));
  if (!installer) return installer.error();
  auto folder = options_.package_folder.value_or(folders::temp_dir());
  auto file = write_package_file(*installer, folder);
  if (!file) return file.error();
  // Swapping with an empty string releases the buffer's capacity, which clear() would keep.
  std::string().swap(installer->bytes);  // its memory, not only its size

  auto relaunch = options_.relaunch_args.value_or(process_arguments());
  auto command = quiet_command(installer->kind, *file, relaunch, options_.installer_args);
  // On refusal the written file is removed, and an error during removal is ignored so that the
  // launcher's error is the one returned.
  if (auto started = options_.launcher->open(command); !started) {
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
    return std::move(started.error()).context("starting the installer");
  }
  end_process_for_installer();
}

}  // namespace kavro::updater
