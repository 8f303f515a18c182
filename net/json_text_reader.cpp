/*
 * Implements the JsonTextReader cursor: scanning of strings, escapes, numbers, literals and
 * brackets, with failure recording. Strings are found through a byte table and an eight-byte fast
 * path, and their text is copied into a buffer only once an escape appears; otherwise the result
 * views the input. Every failure goes through fail_at, which keeps only the first message and stop
 * offset, and error() turns that offset into a line and column. read_value builds a Value tree
 * recursively, spending the nesting budget through enter and close, while skip_value walks nested
 * input with its own bracket stack and no recursion.
 */
#include "net/json_text_reader.hpp"

#include "net/byte_scan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace kavro::net {
namespace {

// Bytes inside a string: plain, the closing quote, an escape, a control
// character, or the first byte of a multi-byte character.
enum : unsigned char { plain, quote, backslash, control, multibyte };

// Bytes left at zero are plain. Every byte from 0x80 up is marked multibyte, continuation bytes
// included, so a stray continuation byte reaches utf8_length and fails there.
constexpr std::array<unsigned char, 256> string_bytes = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = control;
  for (int c = 0x80; c < 0x100; ++c) t[c] = multibyte;
  t['"'] = quote;
  t['\\'] = backslash;
  return t;
}();

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 character at `p` (RFC 3629), 0 if none.
std::size_t utf8_length(const unsigned char* p, std::size_t available) {
  // Lead bytes C0, C1 and F5 to FF fall to the last branch and are refused.
  const unsigned char b = p[0];
  std::size_t n;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    // E0 needs a second byte of at least A0 and F0 one of at least 90, which refuses overlong
    // forms; F4 caps it at 8F to stay at or below U+10FFFF.
    if (b == 0xE0) low = 0xA0;
    // For example, ED A0 80 would encode U+D800.
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is checked before p[1] is read, so a lead byte at the end of the text never reads
  // past it.
  if (available < n || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// The caller passes a scalar value that is never a surrogate and never above U+10FFFF. For
// example, U+00E9 gives 0xC0|3 and 0x80|0x29, that is C3 A9.
void append_utf8(std::uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                      static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
                      static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                      static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

// Whether a number that no double can hold is too large rather than too
// small: where its first significant digit stands, plus its exponent.
bool is_too_large(std::string_view number) {
  // Only called after from_chars reported out of range, on a span scan_number has already
  // validated. scale is the decimal position of the first significant digit, so the value lies
  // below 10^(scale+exponent).
  std::size_t i = number[0] == '-' ? 1 : 0;
  long long scale = 0;
  // A nonzero first digit: each integer digit raises scale. Otherwise each zero right after "0."
  // lowers it; "0.05" gives -1.
  if (number[i] != '0') {
    while (i < number.size() && is_digit(number[i])) ++i, ++scale;
  } else {
    ++i;
    if (i < number.size() && number[i] == '.') {
      ++i;
      while (i < number.size() && number[i] == '0') ++i, --scale;
    }
    while (i < number.size() && is_digit(number[i])) ++i;
  }
  if (i < number.size() && number[i] == '.') ++i;
  while (i < number.size() && is_digit(number[i])) ++i;
  long long exponent = 0;
  // The grammar is already checked, so whatever remains starts with e or E.
  if (i < number.size()) {  // 'e' or 'E'
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '-' || number[i] == '+') ++i;
    for (; i < number.size(); ++i)
      exponent = std::min(exponent * 10 + (number[i] - '0'), 1000000000LL);
    if (negative) exponent = -exponent;
  }
  // For example, "25e307" gives 2 + 307 > 0 and counts as too large, while "5e-330" gives 1 - 330
  // and counts as too small.
  return scale + exponent > 0;
}

}  // namespace

// A floating number leaves the switch and is reported as a double.
Found Number::found() const {
  switch (kind) {
    case Kind::unsigned_integer:
      return Found::of_unsigned(unsigned_integer);
    case Kind::signed_integer:
      return Found::of_signed(signed_integer);
    case Kind::floating:
      break;
  }
  return Found::of_double(floating);
}

// ---- failures

bool JsonTextReader::fail_at(std::size_t stop, std::string_view message) {
  // Only the first failure counts: later calls keep the earlier message and position. The stop is
  // clamped because fail_here adds one at the end of the text.
  if (!failed_) {
    failed_ = true;
    stop_ = std::min(stop, text_.size());
    message_.assign(message);
  }
  return false;
}

// The stop lies one past the cursor, so the byte at the cursor is the one reported.
bool JsonTextReader::fail_here(std::string_view message) {
  return fail_at(pos_ + 1, message);
}

bool JsonTextReader::fail_after(std::string_view message) {
  return fail_at(pos_, message);
}

bool JsonTextReader::fail_record(std::string_view message, char closing) {
  if (peek_after_whitespace() == static_cast<unsigned char>(closing)) ++pos_;
  return fail_after(message);
}

// Scalars are read first, so that the position falls after the whole value and a string's text
// enters the message. If that read fails, its syntax message is the one kept. Arrays and objects
// are not entered.
bool JsonTextReader::fail_invalid_type(std::string_view expected) {
  switch (peek_after_whitespace()) {
    case -1:
      return fail_here(syntax::eof_value);
    case 'n':
      return read_literal("null") && fail_after(invalid_type(Found::null(), expected));
    case 't':
      return read_literal("true") && fail_after(invalid_type(Found::of_bool(true), expected));
    case 'f':
      return read_literal("false") && fail_after(invalid_type(Found::of_bool(false), expected));
    case '"': {
      std::string text;
      return read_string(text) && fail_after(invalid_type(Found::of_string(text), expected));
    }
    case '[':
      return fail_after(invalid_type(Found::sequence(), expected));
    case '{':
      return fail_after(invalid_type(Found::map(), expected));
    default:
      break;
  }
  if (at_number()) {
    Number n;
    return read_number(n) && fail_after(invalid_type(n.found(), expected));
  }
  return fail_here(syntax::expected_value);
}

ReadError JsonTextReader::error() const {
  const std::string_view before = text_.substr(0, stop_);
  const std::size_t line_start = before.rfind('\n');
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t column = line_start == std::string_view::npos ? stop_ : stop_ - line_start - 1;
  ReadError e{message_};
  e.message += " at line ";
  e.message += std::to_string(line);
  e.message += " column ";
  e.message += std::to_string(column);
  return e;
}

// ---- strings

template <bool Keep>
bool JsonTextReader::scan_string(std::string* buffer, std::string_view* result) {
  // Keep is false for skip_value, which passes null pointers. run marks where the text not yet
  // copied begins. Until the first escape, escaped stays false and the result views text_ with no
  // copy.
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  std::size_t pos = pos_ + 1;  // past the opening quote
  std::size_t run = pos;
  bool escaped = false;
  for (;;) {
    while (size - pos >= 8 && !byte_scan::any_special(byte_scan::load(data + pos))) pos += 8;
    while (pos < size && string_bytes[static_cast<unsigned char>(data[pos])] == plain) ++pos;
    // The text ended before the closing quote.
    if (pos == size) {
      pos_ = size;
      return fail_at(size, syntax::eof_string);
    }
    switch (string_bytes[static_cast<unsigned char>(data[pos])]) {
      case quote:
        if constexpr (Keep) {
          if (escaped) {
            // The result views the caller's buffer, so it stays valid only while that buffer is
            // unchanged.
            buffer->append(data + run, pos - run);
            *result = *buffer;
          } else {
            *result = text_.substr(run, pos - run);
          }
        }
        pos_ = pos + 1;
        return true;
      case backslash:
        if constexpr (Keep) {
          // The buffer is cleared only at the first escape, since it may still hold an earlier
          // key; later escapes append to it.
          if (!escaped) buffer->clear();
          escaped = true;
          buffer->append(data + run, pos - run);
        }
        pos_ = pos + 1;
        if (!scan_escape<Keep>(buffer)) return false;
        // scan_escape left pos_ past the escape, and the next unescaped run starts there.
        pos = run = pos_;
        break;
      case control:
        pos_ = pos + 1;
        return fail_after(syntax::control_character);
      default: {
        const std::size_t n =
            utf8_length(reinterpret_cast<const unsigned char*>(data + pos), size - pos);
        // An invalid sequence is reported at its lead byte.
        if (n == 0) {
          pos_ = pos;
          return fail_here(syntax::invalid_unicode);
        }
        pos += n;
        break;
      }
    }
  }
}

// The cursor stands after 'u'. With fewer than four bytes left, the cursor jumps to the end before
// failing. "00e9" gives 0x00E9.
bool JsonTextReader::read_hex4(std::uint32_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_after(syntax::eof_string);
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(text_[pos_++]);
    if (v < 0) return fail_after(syntax::invalid_escape);
    out = out << 4 | static_cast<std::uint32_t>(v);
  }
  return true;
}

// After a backslash. Skipped strings check only the escapes' form: a lone
// surrogate is well-formed JSON, it just cannot become UTF-8 text.
template <bool Keep>
bool JsonTextReader::scan_escape(std::string* buffer) {
  // The cursor stands past the backslash. Single-character escapes fall through to the push at the
  // end.
  if (pos_ == text_.size()) return fail_after(syntax::eof_string);
  char c = text_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case 'u': {
      std::uint32_t code;
      if (!read_hex4(code)) return false;
      // When skipping, only the four hex digits are checked.
      if constexpr (Keep) {
        if (code >= 0xDC00 && code <= 0xDFFF) return fail_after(syntax::lone_leading_surrogate);
        if (code >= 0xD800 && code <= 0xDBFF) {
          for (const char expected : {'\\', 'u'}) {
            if (pos_ == text_.size()) return fail_after(syntax::eof_string);
            if (text_[pos_++] != expected) return fail_after(syntax::unexpected_end_of_hex_escape);
          }
          std::uint32_t low;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_after(syntax::lone_leading_surrogate);
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(code, *buffer);
      }
      return true;
    }
    default:
      return fail_after(syntax::invalid_escape);
  }
  if constexpr (Keep) buffer->push_back(c);
  return true;
}

bool JsonTextReader::read_string(std::string& out) {
  std::string_view view;
  if (!scan_string<true>(&out, &view)) return false;
  // With an escape, the view already points into out; without one it points into text_, and only
  // then is the text copied.
  if (view.data() != out.data()) out.assign(view);
  return true;
}

bool JsonTextReader::read_key(std::string_view& key) {
  // The key views text_ or scratch_, so it is valid only until the next key with an escape.
  return scan_string<true>(&scratch_, &key);
}

// ---- numbers and literals

bool JsonTextReader::read_literal(std::string_view word) {
  // The first byte was matched by the caller's peek. "nul" at the end of the text fails with
  // eof_value, "nil" with expected_ident.
  ++pos_;
  for (const char expected : word.substr(1)) {
    if (pos_ == text_.size()) return fail_after(syntax::eof_value);
    if (text_[pos_++] != expected) return fail_after(syntax::expected_ident);
  }
  return true;
}

// Validates the JSON number grammar and accumulates the integer digits into significand. "01" is
// refused. Past UINT64_MAX, for example at 18446744073709551616, overflow is set and the number is
// treated as floating.
bool JsonTextReader::scan_number(bool& is_float, std::uint64_t& significand, bool& overflow) {
  const std::size_t size = text_.size();
  if (text_[pos_] == '-') ++pos_;
  if (pos_ == size) return fail_after(syntax::eof_value);
  const char first = text_[pos_++];
  significand = 0;
  overflow = false;
  if (first == '0') {
    if (is_digit(peek())) return fail_here(syntax::invalid_number);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (; pos_ < size && is_digit(text_[pos_]); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (significand > (max - digit) / 10) overflow = true;
      significand = significand * 10 + digit;
    }
  } else {
    return fail_after(syntax::invalid_number);
  }
  is_float = overflow;
  // A fraction needs at least one digit. "1." at the end gives eof_value, "1.x" gives
  // invalid_number.
  if (peek() == '.') {
    const std::size_t digits = ++pos_;
    while (is_digit(peek())) ++pos_;
    if (pos_ == digits) return fail_here(pos_ == size ? syntax::eof_value : syntax::invalid_number);
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ == size) return fail_after(syntax::eof_value);
    if (!is_digit(text_[pos_++])) return fail_after(syntax::invalid_number);
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  return true;
}

// "-5" becomes signed -5. "-9223372036854775808" has significand 2^63 and becomes INT64_MIN. "-0",
// fractions, exponents and overflowing digits go to from_chars.
bool JsonTextReader::read_number(Number& out) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  bool is_float;
  std::uint64_t significand;
  bool overflow;
  if (!scan_number(is_float, significand, overflow)) return false;
  constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
  if (!is_float && !negative) {
    out.kind = Number::Kind::unsigned_integer;
    out.unsigned_integer = significand;
    return true;
  }
  if (!is_float && significand != 0 && significand <= most_negative) {
    out.kind = Number::Kind::signed_integer;
    // Negating in unsigned arithmetic keeps 2^63 from overflowing before the cast.
    out.signed_integer = static_cast<std::int64_t>(0 - significand);
    return true;
  }
  // Fractions, exponents, -0 and integers beyond 64 bits.
  out.kind = Number::Kind::floating;
  const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, out.floating);
  (void)end;
  // The grammar was already checked, so only a range error remains: an overflow fails, and an
  // underflow becomes zero with the number's sign.
  if (ec == std::errc::result_out_of_range) {
    if (is_too_large(text_.substr(start, pos_ - start)))
      return fail_after(syntax::number_out_of_range);
    out.floating = negative ? -0.0 : 0.0;
  }
  return true;
}

// ---- arrays and objects

bool JsonTextReader::enter() {
  // With the default budget of 128, the 128th nested bracket fails, so at most 127 levels are open
  // at once.
  if (budget_ <= 1) return fail_here(syntax::recursion_limit);
  --budget_;
  ++pos_;
  return true;
}

// The cursor is left on the closing bracket for close(). An immediate closing bracket ends the
// container even for the first item, so empty containers pass. A comma followed by the closing
// bracket, as in "[1,]", fails as a trailing comma.
JsonTextReader::Step JsonTextReader::next_item(bool first, char closing, std::string_view eof,
                                               std::string_view expected) {
  int c = peek_after_whitespace();
  if (c == closing) return Step::end;
  if (c == -1) {
    fail_here(eof);
    return Step::failed;
  }
  // The first item needs no comma; whatever starts it is checked by the value reader.
  if (first) return Step::next;
  if (c != ',') {
    fail_here(expected);
    return Step::failed;
  }
  ++pos_;
  c = peek_after_whitespace();
  if (c == closing || c == -1) {
    fail_here(c == closing ? syntax::trailing_comma : syntax::eof_value);
    return Step::failed;
  }
  return Step::next;
}

JsonTextReader::Step JsonTextReader::next_element(bool first) {
  return next_item(first, ']', syntax::eof_list, syntax::expected_list_comma_or_end);
}

JsonTextReader::Step JsonTextReader::next_key(bool first, std::string_view& key) {
  const Step step = next_item(first, '}', syntax::eof_object, syntax::expected_object_comma_or_end);
  if (step != Step::next) return step;
  if (peek() != '"') {
    fail_here(syntax::key_must_be_string);
    return Step::failed;
  }
  return read_key(key) ? Step::next : Step::failed;
}

// Must pair with an earlier enter(), or the budget drifts.
void JsonTextReader::close() {
  ++pos_;
  ++budget_;
}

bool JsonTextReader::read_colon() {
  const int c = peek_after_whitespace();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return fail_here(c == -1 ? syntax::eof_object : syntax::expected_colon);
}

bool JsonTextReader::finish() {
  // The fail is reached only when bytes other than whitespace remain.
  return peek_after_whitespace() == -1 || fail_here(syntax::trailing_characters);
}

// ---- whole values

bool JsonTextReader::skip_value() {
  // The brackets still open, innermost last; a byte each, so bounded by the
  // text's length however deep it nests.
  std::string& open = skip_stack_;
  open.clear();
  for (;;) {
    // A value.
    const int c = peek_after_whitespace();
    // A bracket just opened asks next_item with first set, so it may close at once or start its
    // first item without a comma.
    bool opened = false;
    switch (c) {
      case -1:
        return fail_here(syntax::eof_value);
      case 'n':
        if (!read_literal("null")) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case '"':
        if (!scan_string<false>(nullptr, nullptr)) return false;
        break;
      case '[':
      case '{':
        open.push_back(static_cast<char>(c));
        ++pos_;
        opened = true;
        break;
      default: {
        bool is_float, overflow;
        std::uint64_t significand;
        if (c != '-' && !is_digit(c)) return fail_here(syntax::expected_value);
        if (!scan_number(is_float, significand, overflow)) return false;
        break;
      }
    }
    // Close what ends here, and find where the next value starts.
    for (bool first = opened;; first = false) {
      // Once the stack is empty, the top-level value is complete.
      if (open.empty()) return true;
      const bool in_object = open.back() == '{';
      Step step;
      if (in_object) {
        std::string_view key;
        step = next_key(first, key);
        if (step == Step::next && !read_colon()) return false;
      } else {
        step = next_element(first);
      }
      if (step == Step::failed) return false;
      if (step == Step::next) break;
      // The container has ended. The loop goes on with first false, because that container was an
      // item of its parent. For "[[1],2]", the inner ']' pops, the outer level then sees ',' and
      // resumes at 2.
      ++pos_;  // the closing bracket
      open.pop_back();
    }
  }
}

bool JsonTextReader::read_value(Value& out) {
  switch (peek_after_whitespace()) {
    case -1:
      return fail_here(syntax::eof_value);
    case 'n':
      out = nullptr;
      return read_literal("null");
    case 't':
      out = true;
      return read_literal("true");
    case 'f':
      out = false;
      return read_literal("false");
    case '"':
      out = Value::string_t();
      // The string is read straight into the one held by out.
      return read_string(out.get_ref<Value::string_t&>());
    case '[': {
      if (!enter()) return false;
      out = Value::array();
      auto& elements = out.get_ref<Value::array_t&>();
      // Each element is default-constructed in place, then filled by a recursive read_value; depth
      // is bounded by enter().
      return read_elements(*this, [&] { return read_value(elements.emplace_back()); });
    }
    case '{': {
      if (!enter()) return false;
      out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      std::string_view key;
      for (bool first = true;; first = false) {
        const Step step = next_key(first, key);
        if (step == Step::failed) return false;
        if (step == Step::end) break;
        // The name views a buffer that nested names reuse; a repeated name
        // replaces the earlier value.
        Value& slot = members[std::string(key)];
        // Reset, so that a repeated name whose new value fails partway does not keep the earlier
        // value.
        slot = nullptr;
        if (!read_colon() || !read_value(slot)) return false;
      }
      // next_key returned end with the cursor on '}'.
      close();
      return true;
    }
    default:
      break;
  }
  if (!at_number()) return fail_here(syntax::expected_value);
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      out = n.unsigned_integer;
      break;
    case Number::Kind::signed_integer:
      out = n.signed_integer;
      break;
    case Number::Kind::floating:
      out = n.floating;
      break;
  }
  return true;
}

}  // namespace kavro::net
