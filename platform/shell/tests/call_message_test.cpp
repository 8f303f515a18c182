/*
 * Tests parse_call, which turns a command name and argument text into a Call whose args is a JSON
 * object, or rejects it with a text the page sees. Also tests nesting_depth, the bracket count
 * behind the depth limit, and builtin_key.
 */
#include "platform/shell/call_message.hpp"

#include <gtest/gtest.h>

namespace kavro::shell {
namespace {

TEST(ParseCall, ArgumentsBecomeAnObject) {
  // Absent arguments, blank text and null all become an empty object. dump lists keys in sorted
  // order, hence data before t.
  for (auto [text, expected] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", "{}"},
           {"  ", "{}"},
           {"null", "{}"},
           {"{}", "{}"},
           {R"({"busy":true})", R"({"busy":true})"},
           {R"({"msg":{"t":"end","data":[1,2.5,"x"]}})",
            R"({"msg":{"data":[1,2.5,"x"],"t":"end"}})"}}) {
    auto call = parse_call("set_busy", text);
    ASSERT_TRUE(call) << text << ": " << call.error().render();
    EXPECT_EQ(call->command, "set_busy");
    EXPECT_EQ(call->args.dump(), expected);
  }
}

TEST(ParseCall, BadCallsGetAnErrorText) {
  // Over 100 MiB of spaces in quotes is a valid JSON string, so only the 8388608-byte limit can
  // refuse it. The expected text shows the size is checked before the object check.
  std::string huge(101 * 1024 * 1024, ' ');
  huge.front() = '"';
  huge.back() = '"';
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::string just_deep_enough =
      std::string(max_args_depth - 1, '[') + std::string(max_args_depth - 1, ']');
  struct Case {
    std::string command;
    std::string_view args;
    std::string text;
  };
  // 100 000 levels give the depth text, not a parser error, so the count runs before the text is
  // parsed.
  const std::string nested = "{\"a\":" + deep + "}";
  for (const auto& c : std::vector<Case>{
           {"", "{}", "the call names no command"},
           {std::string(300, 'a'), "{}", "the call names no valid command"},
           {"x\ny", "{}", "the call names no valid command"},
           {"send", "{not json",
            "invalid args for command `send`: the arguments are not JSON (error at byte 3)"},
           {"send", "[1,2]",
            "invalid args for command `send`: the arguments are not a JSON object"},
           {"send", "\"text\"",
            "invalid args for command `send`: the arguments are not a JSON object"},
           {"send", "{\"a\":1e999}",
            "invalid args for command `send`: the arguments hold a number out of range"},
           {"send", huge,
            "invalid args for command `send`: the arguments are larger than 8388608 bytes"},
           {"send", nested,
            "invalid args for command `send`: the arguments nest deeper than 128 levels"},
       }) {
    auto call = parse_call(c.command, c.args);
    ASSERT_FALSE(call) << c.text;
    EXPECT_EQ(call.error().render(), c.text);
  }
  EXPECT_TRUE(parse_call("send", "{\"a\":" + just_deep_enough + "}"));
}

TEST(ParseCall, NestingDepthIgnoresStrings) {
  EXPECT_EQ(nesting_depth("{}"), 1u);
  EXPECT_EQ(nesting_depth(R"({"a":[[{}]],"b":[]})"), 4u);
  EXPECT_EQ(nesting_depth(R"({"a":"[[[[\"[[[["})"), 1u);
  // The escaped backslash ends before the closing quote, so the string ends there and the empty
  // array after it counts.
  EXPECT_EQ(nesting_depth(R"(["\\",[]])"), 2u);
  // The three unmatched closers are not counted against the final opener, which still gives 1.
  EXPECT_EQ(nesting_depth("]]]["), 1u);
}

TEST(ParseCall, BuiltinKeys) {
  // Only the lower-case "plugin:" prefix marks a builtin. It is stripped, leaving the
  // group|command key.
  EXPECT_EQ(builtin_key("plugin:window|set_title"), "window|set_title");
  EXPECT_EQ(builtin_key("get_profile"), std::nullopt);
  EXPECT_EQ(builtin_key("Plugin:window|x"), std::nullopt);
}

}  // namespace
}  // namespace kavro::shell
