/*
 * Appends compact JSON text to a caller's string. write_string escapes through a 256-entry table
 * after skipping 8-byte runs that need no escape. The integer writers use std::to_chars, and
 * write_double reshapes the shortest scientific digits into plain or exponent form. write_value
 * walks the tree with an explicit stack of Frames rather than recursion: it opens each array or
 * object, writes one child per loop pass, and closes the container when its index or iterator
 * reaches the end.
 */
#include "net/json_write.hpp"

#include "net/byte_scan.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace kavro::net {
namespace {

// 0: the byte stands for itself; otherwise the letter of its short escape,
// or 'u' for \u00XX.
constexpr std::array<char, 256> escape_table = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void write_string(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = text.data();
  const char* end = text.data() + text.size();
  // run marks the first byte not yet copied, and unescaped bytes are copied with one append when
  // an escape or the end is reached. Blocks of 8 bytes in which the scan finds nothing to escape
  // are skipped whole, and the byte after them is still checked against the table.
  for (const char* p = run; p != end; ++p) {
    while (end - p >= 8 && !byte_scan::any_to_escape(byte_scan::load(p))) p += 8;
    if (p == end) break;
    const char e = escape_table[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(u, sizeof u);
    } else {
      const char s[] = {'\\', e};
      out.append(s, sizeof s);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

void write_integer(std::int64_t value, std::string& out) {
  char buf[24];
  // The longest int64, with its minus sign, is 20 characters, so the 24-byte buffer always holds
  // the result.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void write_integer(std::uint64_t value, std::string& out) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void write_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come in scientific form "d.ddde±x";
  // lay them out again with the thresholds above.
  char sci[32];
  const char* sci_end =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  // The sign is written first and left out of the digits. So -0.0, scientific "-0e+00", comes out
  // as "-0.0".
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int length = 0;
  for (; p != sci_end && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exponent = 0;
  // p is at 'e'. from_chars takes no leading '+', so that sign is stepped over, while a '-' is
  // parsed as part of the exponent.
  std::from_chars(p + 1 + (p[1] == '+'), sci_end, exponent);
  const int point = exponent + 1;  // digits before the decimal point

  // Traces: 1234.5 is 1.2345e+03, with digits 12345 and point 4, written 1234.5. 100.0 is 1e+02,
  // with point 3 at least length 1, written 100.0. 0.0001 is 1e-04, with point -3, written 0.0001.
  // 1.5e-07 has point -6 and 1e+16 has point 17, so both stay in exponent form as 1.5e-7 and 1e16.
  if (point > 16 || point <= -5) {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    write_integer(std::int64_t{exponent}, out);
  } else if (point >= length) {
    out.append(digits, length);
    out.append(point - length, '0');
    out += ".0";
  } else if (point > 0) {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, length - point);
  } else {
    out += "0.";
    out.append(-point, '0');
    out.append(digits, length);
  }
}

namespace {

void write_scalar(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      write_integer(v.get<std::int64_t>(), out);
      break;
    case Value::value_t::number_unsigned:
      write_integer(v.get<std::uint64_t>(), out);
      break;
    case Value::value_t::number_float:
      write_double(v.get<double>(), out);
      break;
    case Value::value_t::string:
      write_string(v.get_ref<const Value::string_t&>(), out);
      break;
    default:  // null; byte strings and discarded values come from no reader
      out += "null";
      break;
  }
}

// One open array or object while writing the tree.
struct Frame {
  const Value* container;
  std::size_t index = 0;                     // arrays
  Value::object_t::const_iterator member{};  // objects
};

bool is_container(const Value& v) {
  return v.is_array() || v.is_object();
}

// Opens `v` and pushes it; empty containers are written whole.
void open(const Value& v, std::vector<Frame>& stack, std::string& out) {
  if (v.is_object()) {
    const auto& members = v.get_ref<const Value::object_t&>();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    stack.push_back({&v, 0, members.begin()});
  } else if (v.get_ref<const Value::array_t&>().empty()) {
    out += "[]";
  } else {
    out.push_back('[');
    stack.push_back({&v});
  }
}

}  // namespace

void write_value(const Value& value, std::string& out) {
  if (!is_container(value)) {
    write_scalar(value, out);
    return;
  }
  std::vector<Frame> stack;
  open(value, stack, out);
  while (!stack.empty()) {
    // Each pass writes one child of the innermost open container, or closes that container.
    Frame& top = stack.back();
    const Value* next = nullptr;
    if (top.container->is_object()) {
      const auto& members = top.container->get_ref<const Value::object_t&>();
      if (top.member == members.end()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      // The iterator is advanced after each member, so only the first member has no comma before
      // it.
      if (top.member != members.begin()) out.push_back(',');
      write_string(top.member->first, out);
      out.push_back(':');
      next = &top.member->second;
      ++top.member;
    } else {
      const auto& elements = top.container->get_ref<const Value::array_t&>();
      if (top.index == elements.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (top.index != 0) out.push_back(',');
      next = &elements[top.index++];
    }
    if (is_container(*next)) {
      open(*next, stack, out);  // may move `top`; it is not used again
    } else {
      write_scalar(*next, out);
    }
  }
}

}  // namespace kavro::net
