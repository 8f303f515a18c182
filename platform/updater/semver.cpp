/*
 * Parses strict semantic-version strings into SemVer, prints them back, and orders two versions by
 * precedence. parse_semver removes build metadata after the first '+', then pre-release
 * identifiers after the first '-', and finally reads exactly three dot-separated numbers. Helpers
 * check identifier characters and leading zeros. compare_precedence compares the three numbers,
 * then the pre-release identifiers one by one, and never looks at build metadata.
 */
#include "platform/updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace kavro::updater {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // Leading zeros are rejected while "0" alone is allowed, and from_chars fails on values that do
  // not fit in 64 bits.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

// Splits on '.', every piece non-empty and made of [0-9A-Za-z-].
bool split_identifiers(std::string_view s, std::vector<std::string>& out) {
  while (true) {
    auto dot = s.find('.');
    auto piece = s.substr(0, dot);
    // An empty piece fails, so a leading, trailing or doubled dot is rejected, as in "alpha..1".
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_ident_char)) return false;
    out.emplace_back(piece);
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // No leading zeros, so the longer number is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one. Two alphanumeric identifiers compare by
  // byte value, so "Beta" ranks below "alpha".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string SemVer::to_string() const {
  auto s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return Error("invalid semantic version \"" + std::string(text) + "\""); };
  SemVer v;
  auto rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::vector<std::string> ids;
    // Build identifiers are only validated; the text is kept whole, and leading zeros are allowed
    // there.
    if (!split_identifiers(rest.substr(plus + 1), ids)) return bad();
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // The first '-' starts the pre-release, so later hyphens belong to it: 1.0.0-rc-1 has the single
  // identifier rc-1.
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!split_identifiers(rest.substr(dash + 1), v.pre)) return bad();
    for (const auto& id : v.pre)
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return bad();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    if (!parse_number(rest.substr(0, dot), *parts[i])) return bad();
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // When only one side has a pre-release, that side ranks lower: 1.0.0-rc.1 ranks below 1.0.0.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  // When all shared identifiers are equal, more identifiers rank higher: 1.0.0-alpha ranks below
  // 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace kavro::updater
