#include "net/read_messages.hpp"

#include "net/json_write.hpp"

#include <charconv>

namespace kavro::net {
namespace {

// An inclusive range of code points, first to last.
struct Range {
  char32_t first, last;
};

// Characters shown as \u{…} in a rendered string besides the controls:
// format and separator characters, combining marks, private use and
// non-characters — the ones a reader of the message could not see.
constexpr Range hidden_ranges[] = {
    {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD},    {0x0600, 0x0605},
    {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},   {0x180E, 0x180E},    {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E},   {0x2060, 0x206F},    {0x20D0, 0x20FF},
    {0xD800, 0xDFFF}, {0xE000, 0xF8FF}, {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},    {0xFEFF, 0xFEFF},
    {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

// The scan relies on hidden_ranges being sorted by first and not overlapping: it stops at the
// first range starting above c, so c lies in a gap and is shown. For 0x0301 it passes {0x00AD,
// 0x00AD}, then lands inside {0x0300, 0x036F} and is hidden.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  // Masking the low bit catches both xFFFE and xFFFF in any plane, for example 0x1FFFF, where
  // 0x1FFFF & 0xFFFE gives 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;  // non-characters of every plane
  for (const auto& r : hidden_ranges) {
    if (c < r.first) return true;
    if (c <= r.last) return false;
  }
  return true;
}

// Decodes one UTF-8 character; a byte that starts none is taken by itself.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Bytes 0xC0 to 0xDF start two-byte forms, 0xE0 to 0xEF three and 0xF0 and up four. A lone
  // continuation byte (0x80 to 0xBF) counts as one byte and comes back as its own value.
  int length = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A form cut short by the end of the string falls back to its lead byte alone, so i never moves
  // past s.size().
  if (i + length > s.size()) length = 1;
  // The mask 0x7F >> length keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
  // three and 0x07 for four. For C3 A9: 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = length == 1 ? b0 : b0 & (0x7F >> length);
  for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += length;
  return c;
}

void render_string(std::string_view s, std::string& out) {
  out += "string \"";
  // decode_utf8 advances i, not the loop header. start keeps where the character began, so a
  // printable character is copied with its original bytes.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = decode_utf8(s, i);
    // Each escaped case uses continue, which skips the printability check below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (is_printable(c)) {
      out.append(s, start, i - start);
    } else {
      char hex[8];
      out += "\\u{";
      out.append(hex, std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16).ptr);
      out += '}';
    }
  }
  out += '"';
}

// For example, head "invalid type: ", an integer 5 and "a string" give "invalid type: integer `5`,
// expected a string".
std::string expected_message(std::string_view head, const Found& found, std::string_view expected) {
  std::string out(head);
  render_found(found, out);
  out += ", expected ";
  out += expected;
  return out;
}

}  // namespace

// A binary value is reported as a sequence. Any type not listed, null included, becomes null. The
// string case keeps a view into v, so v must outlive the result.
Found Found::of_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      return of_bool(v.get<bool>());
    case Value::value_t::number_integer:
      return of_signed(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return of_unsigned(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return of_double(v.get<double>());
    case Value::value_t::string:
      return of_string(v.get_ref<const Value::string_t&>());
    case Value::value_t::array:
    case Value::value_t::binary:
      return sequence();
    case Value::value_t::object:
      return map();
    default:
      return null();
  }
}

void render_found(const Found& found, std::string& out) {
  switch (found.kind) {
    case Found::Kind::null:
      out += "null";
      break;
    case Found::Kind::boolean:
      out += found.boolean ? "boolean `true`" : "boolean `false`";
      break;
    case Found::Kind::unsigned_integer:
      out += "integer `";
      write_integer(found.unsigned_integer, out);
      out += '`';
      break;
    case Found::Kind::signed_integer:
      out += "integer `";
      write_integer(found.signed_integer, out);
      out += '`';
      break;
    case Found::Kind::floating:
      out += "floating point `";
      write_double(found.floating, out);
      out += '`';
      break;
    case Found::Kind::string:
      render_string(found.string, out);
      break;
    case Found::Kind::sequence:
      out += "sequence";
      break;
    case Found::Kind::map:
      out += "map";
      break;
  }
}

std::string invalid_type(const Found& found, std::string_view expected) {
  return expected_message("invalid type: ", found, expected);
}

std::string invalid_value(const Found& found, std::string_view expected) {
  return expected_message("invalid value: ", found, expected);
}

// For example, 3 and "struct Msg with 25 elements" give "invalid length 3, expected struct Msg
// with 25 elements".
std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  write_integer(std::uint64_t{length}, out);
  out += ", expected ";
  out += expected;
  return out;
}

// The name is inserted as given, without escaping.
std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out += name;
  out += '`';
  return out;
}

}  // namespace kavro::net
