// A cursor over one JSON text for readers that build records directly.
//
// Every reading step returns false on failure after recording the first
// failure's message and where reading stopped; error() then gives the message
// with " at line N column M". Nothing throws, the text is walked once, and
// nesting is bounded by a budget (128: at most 127 levels), so a record reader
// written with it cannot overflow the stack.
//
//   constexpr std::string_view names[] = {"server"};
//   const RecordShape shape{"struct AgentSettings",
//                           "struct AgentSettings with 1 element", names, 0b1};
//   JsonTextReader in(text);
//   std::string server;
//   auto member = [&](std::size_t) { return in.read_required_string(server); };
//   if (!read_record(in, shape, member) || !in.finish()) return in.error();
//   return server;
#pragma once

#include "net/msg.hpp"
#include "net/read_messages.hpp"
#include "net/record_shape.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::net {

// A number as the reader classifies it.
struct Number {
  enum class Kind { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_integer = 0;  // written without fraction or exponent, >= 0
  std::int64_t signed_integer = 0;     // written without fraction or exponent, < 0
  double floating = 0;                 // everything else, -0 included
  Found found() const;
};

class JsonTextReader {
 public:
  static constexpr int default_depth_budget = 128;
  explicit JsonTextReader(std::string_view text, int depth_budget = default_depth_budget)
      : text_(text), budget_(depth_budget) {}

  // Cursor. peek() is the next byte, or -1 at the end of the text.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  // Skips space, tab, line feed and carriage return, then peeks.
  int peek_after_whitespace() {
    while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
    return peek();
  }
  void advance() { ++pos_; }
  // Whether a number starts at the cursor.
  bool at_number() const {
    const int c = peek();
    return c == '-' || (c >= '0' && c <= '9');
  }

  // Scalars; the cursor stands at the value's first byte.
  bool read_string(std::string& out);  // at '"'
  // At '"': a member name, viewing the text or a scratch buffer that the
  // next read_key reuses.
  bool read_key(std::string_view& key);
  bool read_number(Number& out);  // at '-' or a digit
  // The literal true, false or null whose first byte is at the cursor
  // ("expected ident" when the rest differs).
  bool read_literal(std::string_view word);

  // Whole values; whitespace is skipped first.
  // Checked for well-formedness and dropped: iterative, builds nothing and
  // takes nothing from the nesting budget.
  bool skip_value();
  // Into a tree: objects sorted, a repeated name keeping its last value.
  bool read_value(Value& out);

  // Member rules shared by the records; whitespace is skipped first.
  bool read_required_string(std::string& out);
  bool read_optional_string(std::optional<std::string>& out);  // null: absent
  bool read_boolean(bool& out);
  bool read_i64(std::int64_t& out);
  bool read_optional_i64(std::optional<std::int64_t>& out);  // null: absent
  bool read_optional_value(std::optional<Value>& out);       // null: absent
  bool read_string_list(std::vector<std::string>& out);
  // Reads a null at the cursor and sets `was_null`; leaves anything else.
  bool take_null(bool& was_null);

  // Arrays and objects. enter() consumes the bracket at the cursor and takes
  // one from the nesting budget; close() consumes the closing one (at ']' or
  // '}') and gives it back.
  bool enter();
  void close();
  enum class Step { end, next, failed };
  // Before each element of an entered array: the separator, or the end.
  Step next_element(bool first);
  // Before each member of an entered object: the separator and the name (the
  // colon stays for read_colon), or the end.
  Step next_key(bool first, std::string_view& key);
  bool read_colon();

  // After the top-level value: only whitespace may follow.
  bool finish();

  // Failures; each returns false. The position is that of the byte at the
  // cursor (fail_here) or of the byte last consumed (fail_after).
  bool fail_here(std::string_view message);
  bool fail_after(std::string_view message);
  // At a value of the wrong kind: reads it when it is a scalar and fails with
  // "invalid type: <found>, expected <expected>"; at the end of the text or a
  // byte that starts no value, fails with that syntax message instead.
  bool fail_invalid_type(std::string_view expected);
  // A failure of the record being read (missing or duplicate member, length):
  // whitespace and the record's closing bracket, when it follows, are taken
  // first, so that the position is just after the record.
  bool fail_record(std::string_view message, char closing);

  bool failed() const { return failed_; }
  // The message with " at line N column M".
  ReadError error() const;

 private:
  static bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  template <bool Keep>
  bool scan_string(std::string* buffer, std::string_view* result);
  template <bool Keep>
  bool scan_escape(std::string* buffer);
  bool read_hex4(std::uint32_t& out);
  Step next_item(bool first, char closing, std::string_view eof, std::string_view expected);
  bool scan_number(bool& is_float, std::uint64_t& significand, bool& overflow);
  bool fail_at(std::size_t stop, std::string_view message);

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_;
  bool failed_ = false;
  std::size_t stop_ = 0;  // the position is that of the bytes before this offset
  std::string message_;
  std::string scratch_;     // escaped member names
  std::string skip_stack_;  // brackets open while skipping
};

// The steps of read_record that do not depend on the member reader.
namespace record_steps {
enum class Form { object, array, failed };
// Skips whitespace; enters the object or array at the cursor, or fails with
// the record's type message.
Form open(JsonTextReader& in, const RecordShape& shape);
enum class Member { end, known, unknown, failed };
// In the object form: the separator, the name, the duplicate check and the
// colon. `seen` collects the members met so far.
Member next_member(JsonTextReader& in, const RecordShape& shape, bool first, std::uint64_t& seen,
                   std::size_t& index);
bool close_object(JsonTextReader& in, const RecordShape& shape, std::uint64_t seen);
// In the positional form, after `count` elements were read.
bool close_array(JsonTextReader& in, const RecordShape& shape, std::size_t count);
}  // namespace record_steps

// Reads one record in object form (members in any order, unknown names
// skipped, each known name once, the required ones present) or in positional
// form (members in declaration order; the array may end after the last
// required member and must end after the last member). `read_member(i)` reads
// member i's value at the cursor and returns false on failure.
template <class ReadMember>
bool read_record(JsonTextReader& in, const RecordShape& shape, ReadMember&& read_member) {
  using namespace record_steps;
  switch (open(in, shape)) {
    case Form::failed:
      return false;
    case Form::object: {
      std::uint64_t seen = 0;
      std::size_t index = 0;
      for (bool first = true;; first = false) {
        switch (next_member(in, shape, first, seen, index)) {
          case Member::end:
            return close_object(in, shape, seen);
          case Member::failed:
            return false;
          case Member::unknown:
            if (!in.skip_value()) return false;
            break;
          case Member::known:
            if (!read_member(index)) return false;
            break;
        }
      }
    }
    case Form::array: {
      std::size_t count = 0;
      while (count < shape.members.size()) {
        const auto step = in.next_element(count == 0);
        if (step == JsonTextReader::Step::failed) return false;
        if (step == JsonTextReader::Step::end) break;
        if (!read_member(count)) return false;
        ++count;
      }
      return close_array(in, shape, count);
    }
  }
  return false;
}

// The elements of an entered array, each read by `read_element()`, then the
// closing bracket.
template <class ReadElement>
bool read_elements(JsonTextReader& in, ReadElement&& read_element) {
  for (bool first = true;; first = false) {
    const auto step = in.next_element(first);
    if (step == JsonTextReader::Step::failed) return false;
    if (step == JsonTextReader::Step::end) break;
    if (!read_element()) return false;
  }
  in.close();
  return true;
}

// A JSON array read by read_elements; any other value fails with the type
// message, expected "a sequence".
template <class ReadElement>
bool read_list(JsonTextReader& in, ReadElement&& read_element) {
  if (in.peek_after_whitespace() != '[') return in.fail_invalid_type("a sequence");
  return in.enter() && read_elements(in, read_element);
}

}  // namespace kavro::net
