// The text reader as other records' readers use it: a one-member settings
// record built with read_record, skipping, the nesting budget, positions.
#include "net/json_text_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavro::net {
namespace {

// Exercises JsonTextReader the way a record reader drives it. read_settings hands read_record a
// shape and a per-member callback, then calls finish. Each parameterized case is checked against
// either the server read or the error message with its position. The remaining tests check that
// skip_value validates syntax without spending the nesting budget, that read_value enforces that
// budget, that only the first failure is kept, that columns count bytes, and how fail_invalid_type
// renders the value at the cursor.
struct Settings {
  std::string server;
};

constexpr std::string_view settings_members[] = {"server"};
// The first name appears in invalid type messages and the second in invalid length messages, as
// the cases below expect.
const RecordShape settings_shape{"struct AgentSettings", "struct AgentSettings with 1 element",
                                 settings_members, 0b1};

// finish runs only after read_record succeeds, and on either failure the error the reader kept is
// returned.
ReadResult<Settings> read_settings(std::string_view text) {
  JsonTextReader in(text);
  Settings s;
  if (read_record(in, settings_shape,
                  [&](std::size_t) { return in.read_required_string(s.server); }) &&
      in.finish()) {
    return s;
  }
  return in.error();
}

struct Case {
  std::string text;
  std::string outcome;  // the server, or the message
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.text;
}

class SettingsRecord : public testing::TestWithParam<Case> {};

TEST_P(SettingsRecord, ReadsOrFails) {
  const auto s = read_settings(GetParam().text);
  // One outcome string serves both paths: the server on success, otherwise the error message.
  EXPECT_EQ(s.has_value() ? s->server : s.error().message, GetParam().outcome);
}

// `["a","b"]` reports trailing characters rather than a length error because the array form holds
// only one member. A byte-order mark is not skipped, so that text fails on its first byte.
INSTANTIATE_TEST_SUITE_P(
    Forms, SettingsRecord,
    testing::Values(
        Case{R"({"server":"h:1"})", "h:1"}, Case{R"(["h:1"])", "h:1"},
        Case{R"({"x":{"deep":[1,2,{"y":null}]},"server":"h"})", "h"},
        Case{"{}", "missing field `server` at line 1 column 2"},
        Case{"[]",
             "invalid length 0, expected struct AgentSettings with 1 element at line 1 column 2"},
        Case{R"(["a","b"])", "trailing characters at line 1 column 6"},
        Case{R"(["a",])", "trailing comma at line 1 column 6"},
        Case{R"(["a",)", "trailing characters at line 1 column 5"},
        Case{R"("h")",
             R"(invalid type: string "h", expected struct AgentSettings at line 1 column 3)"},
        Case{"\xEF\xBB\xBF{\"server\":\"h\"}", "expected value at line 1 column 1"},
        Case{R"({"server":"h"} x)", "trailing characters at line 1 column 16"},
        Case{R"({"server":"a","server":"b"})", "duplicate field `server` at line 1 column 22"},
        Case{R"({"server":5})",
             "invalid type: integer `5`, expected a string at line 1 column 11"}));

// A million levels with a budget of 2 still skip, so skipping does not count levels against the
// budget.
TEST(SkipValue, TakesNothingFromTheBudget) {
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  JsonTextReader in(deep, 2);
  EXPECT_TRUE(in.skip_value());
  EXPECT_TRUE(in.finish());
}

// Skipping still rejects malformed input, and each position is where the fault is found, e.g.
// column 3 in "[01]", the digit after a leading zero.
TEST(SkipValue, ChecksWellFormedness) {
  for (const auto& [text, message] : std::initializer_list<std::pair<std::string, std::string>>{
           {R"({"a":[1,{"b":"\u12"}]})", "invalid escape at line 1 column 19"},
           {R"({"a":[1,{"b":"\u12)", "EOF while parsing a string at line 1 column 18"},
           {R"([1,{"b" 2}])", "expected `:` at line 1 column 9"},
           {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
           {"[1,2", "EOF while parsing a list at line 1 column 4"},
           {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
           {"[\"\\q\"]", "invalid escape at line 1 column 4"},
           {"[01]", "invalid number at line 1 column 3"},
       }) {
    JsonTextReader in(text);
    EXPECT_FALSE(in.skip_value()) << text;
    EXPECT_EQ(in.error().message, message) << text;
  }
  // Lone surrogates are well-formed JSON; only keeping them as text fails.
  JsonTextReader lone(R"(["\uDC00"])");
  EXPECT_TRUE(lone.skip_value());
}

// With a budget of 3, two levels read, but the third opening bracket, at column 3, fails, so the
// depth must stay below the budget.
TEST(ReadValue, NestingBudget) {
  JsonTextReader ok("[[]]", 3);
  Value v;
  EXPECT_TRUE(ok.read_value(v));
  EXPECT_EQ(v, Value::array({Value::array()}));

  JsonTextReader deep("[[[]]]", 3);
  EXPECT_FALSE(deep.read_value(v));
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 3");
}

// fail_here returns false, and a later call leaves the first message and its position in place.
TEST(Errors, FirstFailureIsKept) {
  JsonTextReader in("ab\ncd");
  EXPECT_FALSE(in.fail_here("first"));
  EXPECT_FALSE(in.fail_here("second"));
  EXPECT_TRUE(in.failed());
  EXPECT_EQ(in.error().message, "first at line 1 column 1");
}

TEST(Errors, PositionCountsBytesPerLine) {
  JsonTextReader in("{\r\n  \"é\"\n  x");
  std::string_view key;
  ASSERT_TRUE(in.enter());
  ASSERT_EQ(in.next_key(true, key), JsonTextReader::Step::next);
  EXPECT_EQ(key, "é");
  EXPECT_FALSE(in.read_colon());
  // Line 3, the x at byte 3 of its line.
  EXPECT_EQ(in.error().message, "expected `:` at line 3 column 3");
}

// The number at the cursor, past the blanks, is read and rendered as a float: -1.25e2 becomes
// `-125.0`, and column 9 is its last digit, before the space and comma.
TEST(Errors, InvalidTypeReadsTheValueFound) {
  JsonTextReader in(R"(  -1.25e2 ,)");
  EXPECT_FALSE(in.fail_invalid_type("a string"));
  EXPECT_EQ(in.error().message,
            "invalid type: floating point `-125.0`, expected a string at line 1 column 9");
}

}  // namespace
}  // namespace kavro::net
