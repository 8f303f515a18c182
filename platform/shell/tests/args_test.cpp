/*
 * Checks the argument readers a command uses on a parsed call: string_arg and bool_arg for plain
 * values, arg for the raw JSON value, and arg_as for a reader supplied by the caller. Each test
 * builds a Call directly, so only the readers run. The exact error texts are pinned because they
 * reach the page as the rejection reason.
 */
#include "platform/shell/args.hpp"

#include "net/msg_value.hpp"

#include <gtest/gtest.h>

namespace kavro::shell {
namespace {

// nlohmann::json::parse throws on malformed text. Every case here passes valid JSON, so only the
// readers' own failures are under test.
Call call_with(std::string command, const char* args) {
  Call c;
  c.command = std::move(command);
  c.args = nlohmann::json::parse(args);
  return c;
}

template <class T>
std::string failure(const Result<T>& r) {
  // A read that succeeds when it should not gives "(no failure)", so the mismatch shows in
  // EXPECT_EQ instead of calling error() on a success.
  return r ? std::string("(no failure)") : r.error().render();
}

TEST(Args, TextsThePageSees) {
  struct Case {
    std::string command;
    const char* args;
    std::string key;
    bool boolean;
    std::string text;
  };
  // A missing key and a wrong type give different texts. Only the second names the argument and
  // the type found, and null counts as a wrong type, not as missing.
  for (const auto& c : std::vector<Case>{
           {"send", "{}", "msg", false, "command send missing required key msg"},
           {"login", R"({"user":5})", "user", false,
            "invalid args `user` for command `login`: invalid type: integer `5`, expected a "
            "string"},
           {"login", R"({"user":null})", "user", false,
            "invalid args `user` for command `login`: invalid type: null, expected a string"},
           {"login", R"({"password":"x"})", "user", false,
            "command login missing required key user"},
           {"set_busy", R"({"busy":"yes"})", "busy", true,
            "invalid args `busy` for command `set_busy`: invalid type: string \"yes\", expected a "
            "boolean"},
           {"set_busy", R"({"busy":[true]})", "busy", true,
            "invalid args `busy` for command `set_busy`: invalid type: sequence, expected a "
            "boolean"},
       }) {
    auto call = call_with(c.command, c.args);
    auto text = c.boolean ? failure(bool_arg(call, c.key)) : failure(string_arg(call, c.key));
    EXPECT_EQ(text, c.text);
  }
}

TEST(Args, ValuesComeThrough) {
  // Values pass through untouched: surrounding spaces stay, and an empty string is a valid string.
  auto call = call_with("login", R"({"user":" ann ","password":"","busy":true})");
  EXPECT_EQ(string_arg(call, "user").value(), " ann ");
  EXPECT_EQ(string_arg(call, "password").value(), "");
  EXPECT_TRUE(bool_arg(call, "busy").value());
  auto present = arg(call, "user");
  ASSERT_TRUE(present);
  // The first dereference opens the result and the second reaches the stored JSON value.
  EXPECT_EQ(**present, " ann ");
}

TEST(Args, RecordReadersAreWrapped) {
  struct Case {
    const char* args;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", "command send missing required key msg"},
           {R"({"msg":{}})", "invalid args `msg` for command `send`: missing field `t`"},
           {R"({"msg":null})",
            "invalid args `msg` for command `send`: invalid type: null, expected struct Msg"},
           {R"({"msg":{"t":"end","accept":null}})",
            "invalid args `msg` for command `send`: invalid type: null, expected a boolean"},
       }) {
    auto call = call_with("send", c.args);
    // arg_as gives the same missing-key text as string_arg and puts the argument and command names
    // before each failure of the reader.
    EXPECT_EQ(failure(arg_as(call, "msg", net::msg_from_value)), c.text) << c.args;
  }
  auto call = call_with("send", R"({"msg":{"t":"connect","code":"123456789"}})");
  auto msg = arg_as(call, "msg", net::msg_from_value);
  ASSERT_TRUE(msg) << msg.error().render();
  EXPECT_EQ(msg->t, "connect");
  EXPECT_EQ(msg->code, "123456789");
}

TEST(Args, ReadersWithTextOrErrorFailures) {
  auto call = call_with("pick", R"({"n":3})");
  // A reader may fail with plain text, which becomes the reason after the same prefix. A reader
  // returning Result passes its value through.
  auto as_text =
      arg_as(call, "n", [](const nlohmann::json&) -> boost::system::result<int, std::string> {
        return std::string("too big");
      });
  EXPECT_EQ(failure(as_text), "invalid args `n` for command `pick`: too big");
  auto as_error =
      arg_as(call, "n", [](const nlohmann::json& v) -> Result<int> { return v.get<int>(); });
  EXPECT_EQ(as_error.value(), 3);
}

}  // namespace
}  // namespace kavro::shell
