/*
 * Turns the update endpoint's JSON answer into a Release, checking types and values as it goes and
 * stopping at the first problem with a message that names the field. The version must parse as a
 * semantic version, and pub_date, when given, must pass is_rfc3339_date_time. url and signature
 * are read from the platforms entry for platform_key, or from the top level when platforms is
 * absent. A JSON syntax error comes back as an error carrying the library's message.
 */
#include "platform/updater/release.hpp"

#include <nlohmann/json.hpp>

namespace kavro::updater {
namespace {

using Json = nlohmann::json;

std::string type_error(std::string_view member, const Json& value, std::string_view expected) {
  return "invalid type: " + std::string(value.type_name()) + " for `" + std::string(member) +
         "`, expected " + std::string(expected);
}

// An optional text member: absent and null both mean "not given".
Result<std::optional<std::string>> optional_text(const Json& object, std::string_view name) {
  auto it = object.find(name);
  // Null is treated exactly like a missing key, so "notes": null gives no notes rather than a type
  // error.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Error(type_error(name, *it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

bool digits(std::string_view s, std::size_t at, std::size_t count, int& out) {
  // The bound is checked first, so callers may ask for digits past the end of a short string;
  // count 2 on "07" gives 7.
  if (at + count > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 4 is a leap year unless it is divisible by 100 and not by 400. month must
  // already be 1 to 12, which the caller checks before calling.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  int year, month, day, hour, minute, second;
  // digits rejects strings shorter than four characters before the size check runs. After that
  // check, every fixed position up to index 18 exists.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return false;
  std::size_t i = 19;
  // A dot must be followed by at least one digit; any number of digits is accepted.
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  // An offset is required, so a string ending right after the seconds or the fraction fails.
  if (i == s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  int oh, om;
  // A numeric offset must be exactly ±hh:mm at the very end, with hours up to 23 and minutes up to
  // 59.
  return (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2, oh) && i + 3 < s.size() &&
         s[i + 3] == ':' && digits(s, i + 4, 2, om) && i + 6 == s.size() && oh <= 23 && om <= 59;
}

Result<Release> parse_release(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  if (!j.is_object()) return Error(type_error("release", j, "a struct"));

  Release r;
  auto version = j.find("version");
  auto name = j.find("name");
  // name is accepted as another key for the version, but giving both fails as if the field
  // appeared twice.
  if (version != j.end() && name != j.end()) return Error("duplicate field `version`");
  if (version == j.end()) version = name;
  if (version == j.end()) return Error("missing field `version`");
  if (!version->is_string()) return Error(type_error("version", *version, "a string"));
  r.version = version->get<std::string>();
  auto semver = parse_semver(r.version);
  if (!semver) return semver.error();
  r.semver = std::move(*semver);

  auto notes = optional_text(j, "notes");
  if (!notes) return notes.error();
  r.notes = std::move(*notes);
  auto date = optional_text(j, "pub_date");
  if (!date) return date.error();
  if (*date && !is_rfc3339_date_time(**date))
    return Error("invalid value for `pub_date`: \"" + **date + "\" is not an RFC 3339 date-time");
  r.pub_date = std::move(*date);

  // Without platforms, url and signature come from the top-level object; with it, they come only
  // from the platform entry.
  const Json* source = &j;
  if (auto platforms = j.find("platforms"); platforms != j.end()) {
    if (!platforms->is_object()) return Error(type_error("platforms", *platforms, "a map"));
    auto entry = platforms->find(platform_key);
    if (entry == platforms->end())
      return Error("None of the fallback platforms `[\"" + std::string(platform_key) +
                   "\"]` were found in the response `platforms` object");
    if (!entry->is_object()) return Error(type_error(platform_key, *entry, "a struct"));
    source = &*entry;
  }
  for (auto [member, out] : {std::pair{"url", &r.url}, std::pair{"signature", &r.signature}}) {
    auto it = source->find(member);
    // Both fields are required, url checked first; missing and null give the same error.
    if (it == source->end() || it->is_null())
      return Error(std::string("the `") + member + "` field was not set on the updater response");
    if (!it->is_string()) return Error(type_error(member, *it, "a string"));
    *out = it->get<std::string>();
  }
  return r;
}

}  // namespace kavro::updater
