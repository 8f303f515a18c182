/*
 * Converts updater settings to and from the plugin entry's JSON object. Writing uses an ordered
 * JSON object, so members come out in the header's order, and it always writes "quiet" as the
 * install mode. Reading allows `plainHttpAllowed` to be absent, which keeps false, and allows
 * `windowsInstallMode` to be absent. It requires `endpoints` to be a list of strings and `pubkey`
 * to be a string. It returns the first error it finds.
 */
#include "platform/updater/settings.hpp"

#include <nlohmann/json.hpp>

namespace kavro::updater {

std::string settings_to_json(const UpdaterSettings& settings) {
  nlohmann::ordered_json j;
  j["plainHttpAllowed"] = settings.plain_http_allowed;
  j["endpoints"] = settings.endpoints;
  j["pubkey"] = settings.public_key;
  j["windowsInstallMode"] = "quiet";
  return j.dump();
}

Result<UpdaterSettings> settings_from_json(std::string_view json) {
  // With false as the third argument, bad JSON gives a discarded value instead of throwing, and
  // the next line checks for that.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Error("the updater settings are not a JSON object");
  UpdaterSettings s;
  if (auto it = j.find("plainHttpAllowed"); it != j.end()) {
    if (!it->is_boolean()) return Error("the updater setting `plainHttpAllowed` is not a boolean");
    s.plain_http_allowed = it->get<bool>();
  }
  auto endpoints = j.find("endpoints");
  if (endpoints == j.end() || !endpoints->is_array())
    return Error("the updater setting `endpoints` is not a list");
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return Error("an updater endpoint is not a text");
    s.endpoints.push_back(e.get<std::string>());
  }
  auto key = j.find("pubkey");
  if (key == j.end() || !key->is_string())
    return Error("the updater setting `pubkey` is not a text");
  s.public_key = key->get<std::string>();
  // The comparison is JSON equality, so any value other than the string "quiet" is refused,
  // including non-strings such as 1.
  if (auto it = j.find("windowsInstallMode"); it != j.end() && *it != "quiet")
    return Error("the updater setting `windowsInstallMode` must be \"quiet\"");
  return s;
}

}  // namespace kavro::updater
