// What a record looks like to its readers, in both its JSON forms: the
// object form ({"name":…}) and the positional form ([…] in member order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavro::net {

struct RecordShape {
  std::string_view type_text;                 // "struct Msg"
  std::string_view length_text;               // "struct Msg with 25 elements"
  std::span<const std::string_view> members;  // in declaration order (at most 64)
  std::uint64_t required = 0;                 // bit i: member i must be given
  // Finds a member's number by its exact name; members.size() for none.
  // Null: a scan of `members`.
  std::size_t (*index_of)(std::string_view name) = nullptr;

  std::size_t index(std::string_view name) const {
    if (index_of) return index_of(name);
    std::size_t i = 0;
    while (i < members.size() && members[i] != name) ++i;
    return i;
  }
  // The fewest elements the positional form accepts: up to the last
  // required member.
  std::size_t min_elements() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (required >> i & 1) n = i + 1;
    }
    return n;
  }
  // The first required member not in `seen` (bit i: member i was given),
  // members.size() when none is missing.
  std::size_t first_missing(std::uint64_t seen) const {
    std::size_t i = 0;
    while (i < members.size() && !((required & ~seen) >> i & 1)) ++i;
    return i;
  }
};

}  // namespace kavro::net
