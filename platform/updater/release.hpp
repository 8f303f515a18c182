// The release manifest that the update endpoint answers with.
//
//   {"version": "0.2.0", "notes": "…", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"windows-x86_64": {"url": "http://…", "signature": "<base64 .minisig>"}}}
//
// Without `platforms`, `url` and `signature` may stand at the top level.
#pragma once

#include "common/error.hpp"
#include "platform/updater/semver.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavro::updater {

// The one platform key this program looks up.
inline constexpr std::string_view platform_key = "windows-x86_64";

struct Release {
  std::string version;  // as the manifest gives it
  SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

Result<Release> parse_release(std::string_view json);

// RFC 3339 date-time: 2026-01-02T03:04:05Z, with optional fraction and an
// offset of Z or ±hh:mm.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace kavro::updater
