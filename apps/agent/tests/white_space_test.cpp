#include "apps/agent/agent.hpp"

#include <gtest/gtest.h>

namespace kavro::agent {
namespace {

TEST(TrimWhiteSpace, RemovesTheUnicodeWhiteSpaceSetAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {" ann\n", "ann"},
      {"\t\v\f\r ann", "ann"},
      {"ann", "ann"},
      {"an n", "an n"},  // inside stays
      {"", ""},
      {" \n\t", ""},
      {"\xC2\x85"
       "ann\xC2\xA0",
       "ann"},  // U+0085, U+00A0
      {"\xE1\x9A\x80"
       "ann\xE2\x80\x80",
       "ann"},  // U+1680, U+2000
      {"\xE2\x80\x8A"
       "ann\xE2\x80\xA8\xE2\x80\xA9",
       "ann"},  // U+200A, U+2028, U+2029
      {"\xE2\x80\xAF"
       "ann\xE2\x81\x9F\xE3\x80\x80",
       "ann"},  // U+202F, U+205F, U+3000
      // Not White_Space: U+200B zero width space, U+FEFF, U+180E.
      {"\xE2\x80\x8B"
       "ann\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "ann\xEF\xBB\xBF"},
      {"\xE1\xA0\x8E"
       "ann",
       "\xE1\xA0\x8E"
       "ann"},
      {" \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},  // "été": multibyte letters stay
      {" ann\xC2", "ann\xC2"},                       // a broken sequence stops the trim
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavro::agent
