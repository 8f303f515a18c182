// Writing generated C++ source: byte arrays and string literals.
#pragma once

#include <string>
#include <string_view>

namespace kavro::tools {

// `static constexpr std::uint8_t name[] = {...};` (never empty: a zero-length
// file gets one byte and the length is given separately).
std::string byte_array(std::string_view name, std::string_view bytes);

// A C++ string literal with every byte that needs it escaped.
std::string string_literal(std::string_view text);

}  // namespace kavro::tools
