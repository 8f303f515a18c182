// Compact JSON text for the records' values: strings with the records'
// escapes (write_string in net/msg.hpp), numbers, and the `data` tree.
#pragma once

#include "net/msg.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kavro::net {

// The shortest text that reads back as the same double: whole numbers keep
// ".0" (2.0, -0.0); an exponent from 1e16 up and below 1e-5 (1e20, 1.5e-7).
// Not-finite values, which no reader produces, are written as null.
void write_double(double value, std::string& out);
void write_integer(std::int64_t value, std::string& out);
void write_integer(std::uint64_t value, std::string& out);

// The tree as held, objects in their (byte-sorted) member order. Iterative,
// so a tree of any depth is written.
void write_value(const Value& value, std::string& out);

// A JSON array of the list's elements, each written by `write(element, out)`.
template <class T, class Write>
void write_list(const std::vector<T>& list, Write write, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    write(list[i], out);
  }
  out.push_back(']');
}

}  // namespace kavro::net
