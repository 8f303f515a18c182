// Semantic versions (semver.org 2.0.0) and their precedence.
#pragma once

#include "common/error.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // build metadata; no part of precedence

  std::string to_string() const;
};

// Strict form: MAJOR.MINOR.PATCH[-PRE][+BUILD], no leading zeros in numbers.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: a pre-release ranks below its release, numeric identifiers below
// alphanumeric ones, and build metadata is ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

inline bool newer_than(const SemVer& a, const SemVer& b) {
  return compare_precedence(a, b) > 0;
}

}  // namespace kavro::updater
