// Eight bytes at a time: whether any byte of a word needs a closer look. The
// JSON string scanners skip plain runs with these and look at single bytes
// only around quotes, escapes, control and non-ASCII characters.
#pragma once

#include <cstdint>
#include <cstring>

namespace kavro::net::byte_scan {

inline constexpr std::uint64_t ones = 0x0101010101010101ull;
inline constexpr std::uint64_t highs = 0x8080808080808080ull;

inline std::uint64_t load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Some byte is below `n` (n at most 0x80).
inline bool any_below(std::uint64_t word, unsigned char n) {
  return ((word - ones * n) & ~word & highs) != 0;
}

inline bool any_equal(std::uint64_t word, unsigned char c) {
  const std::uint64_t diff = word ^ (ones * c);
  return ((diff - ones) & ~diff & highs) != 0;
}

// A control character, a double quote or a backslash: what a written string
// escapes.
inline bool any_to_escape(std::uint64_t word) {
  return any_below(word, 0x20) || any_equal(word, '"') || any_equal(word, '\\');
}

// The same or a non-ASCII byte: what a read string looks at one by one.
inline bool any_special(std::uint64_t word) {
  return (word & highs) != 0 || any_to_escape(word);
}

}  // namespace kavro::net::byte_scan
