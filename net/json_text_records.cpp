// The record-level steps over the text reader: the member rules the records
// share and the steps of read_record.
#include "net/json_text_reader.hpp"

#include <limits>

namespace kavro::net {

// ---- member rules

bool JsonTextReader::take_null(bool& was_null) {
  // Only the next non-space byte is looked at: an 'n' commits to the literal null, so text such as
  // "nul" fails inside read_literal and the call returns false. Any other byte returns true with
  // was_null false and reads no value.
  was_null = peek_after_whitespace() == 'n';
  return !was_null || read_literal("null");
}

bool JsonTextReader::read_required_string(std::string& out) {
  // Checking the quote here reports a number, object or other non-string as a type error naming "a
  // string".
  if (peek_after_whitespace() != '"') return fail_invalid_type("a string");
  return read_string(out);
}

bool JsonTextReader::read_optional_string(std::optional<std::string>& out) {
  bool was_null;
  if (!take_null(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  // take_null has already called peek_after_whitespace and consumed nothing when the value is not
  // null, so a plain peek sees that same byte.
  if (peek() != '"') return fail_invalid_type("a string");
  return read_string(out.emplace());
}

bool JsonTextReader::read_boolean(bool& out) {
  switch (peek_after_whitespace()) {
    case 't':
      // out is set before the literal is checked, so a failed "tru" still leaves it changed.
      out = true;
      return read_literal("true");
    case 'f':
      out = false;
      return read_literal("false");
    default:
      return fail_invalid_type("a boolean");
  }
}

bool JsonTextReader::read_optional_i64(std::optional<std::int64_t>& out) {
  bool was_null;
  if (!take_null(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  return read_i64(out.emplace());
}

bool JsonTextReader::read_i64(std::int64_t& out) {
  peek_after_whitespace();
  if (!at_number()) return fail_invalid_type(integer_type_name);
  Number n;
  if (!read_number(n)) return false;
  // The number's kind decides the result. 42 and -42 arrive as signed integers and are taken as
  // they are. 9223372036854775808 arrives unsigned, is one above the int64 maximum, and fails as
  // an invalid value. 1.0 is floating and fails as an invalid type.
  switch (n.kind) {
    case Number::Kind::signed_integer:
      out = n.signed_integer;
      return true;
    case Number::Kind::unsigned_integer:
      if (n.unsigned_integer <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        out = static_cast<std::int64_t>(n.unsigned_integer);
        return true;
      }
      return fail_after(invalid_value(n.found(), integer_type_name));
    case Number::Kind::floating:
      break;
  }
  return fail_after(invalid_type(n.found(), integer_type_name));
}

bool JsonTextReader::read_optional_value(std::optional<Value>& out) {
  bool was_null;
  if (!take_null(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  return read_value(out.emplace());
}

bool JsonTextReader::read_string_list(std::vector<std::string>& out) {
  // Each element is appended before it is read, so on failure the list ends with the partly read
  // element.
  return read_list(*this, [&] { return read_required_string(out.emplace_back()); });
}

// ---- records

namespace record_steps {

Form open(JsonTextReader& in, const RecordShape& shape) {
  // Both the object form and the positional array form are accepted, and the returned Form tells
  // the caller which closing step applies.
  const int c = in.peek_after_whitespace();
  if (c != '{' && c != '[') {
    in.fail_invalid_type(shape.type_text);
    return Form::failed;
  }
  if (!in.enter()) return Form::failed;
  return c == '{' ? Form::object : Form::array;
}

Member next_member(JsonTextReader& in, const RecordShape& shape, bool first, std::uint64_t& seen,
                   std::size_t& index) {
  std::string_view key;
  switch (in.next_key(first, key)) {
    case JsonTextReader::Step::failed:
      return Member::failed;
    case JsonTextReader::Step::end:
      return Member::end;
    case JsonTextReader::Step::next:
      break;
  }
  // A name that no member has gives an index of members.size() or more and is read as unknown.
  // Only known members take a bit in seen, so this mask works only for shapes of at most 64
  // members.
  index = shape.index(key);
  const bool known = index < shape.members.size();
  if (known) {
    // Decided before the colon: a repeated name fails even when its first
    // value was null.
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) {
      in.fail_record(duplicate_field(shape.members[index]), '}');
      return Member::failed;
    }
    seen |= bit;
  }
  if (!in.read_colon()) return Member::failed;
  return known ? Member::known : Member::unknown;
}

bool close_object(JsonTextReader& in, const RecordShape& shape, std::uint64_t seen) {
  // first_missing compares seen with the shape's required members. Msg's shape requires t, so
  // {"nonce":"x"} fails here naming t.
  const std::size_t missing = shape.first_missing(seen);
  if (missing < shape.members.size())
    return in.fail_record(missing_field(shape.members[missing]), '}');
  in.close();
  return true;
}

bool close_array(JsonTextReader& in, const RecordShape& shape, std::size_t count) {
  if (count < shape.min_elements())
    return in.fail_record(invalid_length(count, shape.length_text), ']');
  if (count < shape.members.size()) {  // ended early, at ']'
    in.close();
    return true;
  }
  // count equals the member count here, so the next byte must close the array. Anything else means
  // surplus elements or stray text.
  switch (in.peek_after_whitespace()) {
    case ']':
      in.close();
      return true;
    case -1:
      return in.fail_here(syntax::eof_list);
    case ',':
      // More elements than members; a comma right before the end is a
      // trailing comma.
      in.advance();
      return in.fail_here(in.peek_after_whitespace() == ']' ? syntax::trailing_comma
                                                            : syntax::trailing_characters);
    default:
      return in.fail_here(syntax::trailing_characters);
  }
}

}  // namespace record_steps

}  // namespace kavro::net
