/*
 * Turns bytes into C++ source text: byte_array writes an aligned uint8_t array definition with 24
 * decimal values a line, and string_literal writes a quoted literal with every non-printable byte
 * escaped.
 */
#include "tools/shellgen/cpp_writer.hpp"

#include <cstdio>

namespace kavro::tools {

std::string byte_array(std::string_view name, std::string_view bytes) {
  std::string out = "alignas(16) constexpr std::uint8_t " + std::string(name) + "[] = {";
  // An empty input still gets one zero element, since a C++ array cannot have zero length.
  if (bytes.empty()) return out + "0};\n";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n    ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
    out += ',';
  }
  return out + "\n};\n";
}

std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // '?' is escaped too, so no two question marks can form a trigraph; e.g. 0x7f becomes
        // \177.
        if (c < 0x20 || c >= 0x7f || c == '?') {
          // Octal escapes stop after three digits, so a following digit is safe.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace kavro::tools
