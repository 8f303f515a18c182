/*
 * Trims Unicode White_Space from both ends of UTF-8 text and returns a view into the input. The
 * front loop decodes forward; the back loop steps back over at most three continuation bytes to a
 * lead byte and decodes from there. A malformed sequence stops trimming at that end.
 */
#include "apps/agent/agent.hpp"

namespace kavro::agent {
namespace {

bool is_white_space(char32_t c) {
  // Tab through CR, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
  // U+205F and U+3000.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `at`, and its length; length 0 when the bytes
// there are no well-formed UTF-8 sequence.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  if (length == 0 || at + length > s.size()) return {0, 0};
  if (length == 1) return {lead, 1};
  // For a length of 2 the mask is 0x7F >> 2 = 0x1F; for C2 A0: (0xC2 & 0x1F) = 2, then 2 << 6 |
  // 0x20 = 0xA0.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return {c, length};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, length] = decode(text, begin);
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto [c, length] = decode(text, start);
    // For " ann\xC2", the last byte C2 needs two bytes but only one is left, so it decodes to
    // length 0 and the trim stops.
    if (length != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kavro::agent
