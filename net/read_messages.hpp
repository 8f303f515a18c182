// The record readers' failure texts, shared by the text reader and the value
// readers: "invalid type: integer `5`, expected a string" and its siblings.
#pragma once

#include "net/msg.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::net {

// The integer type named by the messages about `code_expires`.
inline constexpr std::string_view integer_type_name = "i64";

// A value that a reader found where it expected something else.
struct Found {
  enum class Kind {
    null,
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    string,
    sequence,
    map
  };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating = 0;
  std::string_view string;  // unescaped

  static Found null() { return {}; }
  static Found of_bool(bool b) {
    Found f;
    f.kind = Kind::boolean;
    f.boolean = b;
    return f;
  }
  static Found of_unsigned(std::uint64_t v) {
    Found f;
    f.kind = Kind::unsigned_integer;
    f.unsigned_integer = v;
    return f;
  }
  static Found of_signed(std::int64_t v) {
    Found f;
    f.kind = Kind::signed_integer;
    f.signed_integer = v;
    return f;
  }
  static Found of_double(double v) {
    Found f;
    f.kind = Kind::floating;
    f.floating = v;
    return f;
  }
  static Found of_string(std::string_view s) {
    Found f;
    f.kind = Kind::string;
    f.string = s;
    return f;
  }
  static Found sequence() {
    Found f;
    f.kind = Kind::sequence;
    return f;
  }
  static Found map() {
    Found f;
    f.kind = Kind::map;
    return f;
  }
  // A parsed value's kind and content (a string found stays a view into `v`).
  static Found of_value(const Value& v);
};

// "null", "boolean `true`", "integer `5`", "floating point `1.0`",
// "string \"a\\\"b\"", "sequence", "map".
void render_found(const Found& found, std::string& out);

std::string invalid_type(const Found& found, std::string_view expected);
std::string invalid_value(const Found& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// Syntax messages of the text reader.
namespace syntax {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
// Raw bytes that are no UTF-8 inside a string.
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
}  // namespace syntax

}  // namespace kavro::net
