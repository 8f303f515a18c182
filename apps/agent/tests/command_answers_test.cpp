// The JSON answers of get_profile and login: compact, members in order,
// strings escaped as the signaling records escape them.
#include "apps/agent/command_answers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavro::agent {
namespace {

TEST(WriteProfile, MembersInOrderWithoutBlanks) {
  struct Case {
    Profile profile;
    const char* written;
  };
  for (const auto& c : {
           Case{{}, R"({"configured":false,"server":"","missing":[]})"},
           Case{{true, "host.example:8443", {}},
                R"({"configured":true,"server":"host.example:8443","missing":[]})"},
           Case{{false,
                 "",
                 {std::string(missing_server_address), std::string(missing_server_certificate)}},
                R"({"configured":false,"server":"","missing":)"
                R"j(["server address (agent.json)","server certificate (ca.crt)"]})j"},
           Case{{false, "a\"b\\c\n\x01/é", {"x\ty"}},
                R"({"configured":false,"server":"a\"b\\c\n\u0001/é","missing":["x\ty"]})"},
       }) {
    // Failures are labelled with the expected text, so a failing case can be told apart from the
    // others in the loop.
    SCOPED_TRACE(c.written);
    auto text = write_profile(c.profile);
    EXPECT_EQ(text, c.written);
    EXPECT_TRUE(nlohmann::json::accept(text));
  }
}

// The devices member is written even when the list is empty. Each device becomes an object with
// id, name, online and busy in that order. A backslash in an id is doubled, and U+2028 stays raw.
TEST(WriteSignInResult, DevicesAreAlwaysThereAndWrittenAsRecords) {
  struct Case {
    SignInResult result;
    const char* written;
  };
  for (const auto& c : {
           Case{{}, R"({"user":"","role":"","devices":[]})"},
           Case{{"ann", "admin", {}}, R"({"user":"ann","role":"admin","devices":[]})"},
           Case{{"ann \"A\"",
                 "viewer",
                 {{"h1", "Front desk", true, false}, {"h\\2", "Lab\u2028", false, true}}},
                R"({"user":"ann \"A\"","role":"viewer","devices":[)"
                R"({"id":"h1","name":"Front desk","online":true,"busy":false},)"
                "{\"id\":\"h\\\\2\",\"name\":\"Lab\u2028\",\"online\":false,\"busy\":true}]}"},
       }) {
    SCOPED_TRACE(c.written);
    auto text = write_sign_in_result(c.result);
    EXPECT_EQ(text, c.written);
    EXPECT_TRUE(nlohmann::json::accept(text));
  }
}

}  // namespace
}  // namespace kavro::agent
