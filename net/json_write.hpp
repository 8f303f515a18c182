// Compact JSON text for the records' values: strings with the records'
// escapes (write_string in net/msg.hpp), numbers, and the `data` tree.
#pragma once

#include "net/msg.hpp"

#include <cstdint>
#include <string>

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

}  // namespace kavro::net
