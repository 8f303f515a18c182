/*
 * Tests Responder, which delivers one Answer per call through a sink shared by all its copies and
 * rejects the call if the last copy goes without answering. Also tests StateRegistry, which holds
 * one shared object per type for Call::state_of, and the unknown-command text. Recorder locks
 * because the threads answer at the same time.
 */
#include "platform/shell/commands.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace kavro::shell {
namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<Answer> answers;
  Responder::Sink sink() {
    return [this](Answer a) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(a));
    };
  }
};

TEST(Responder, AnswersOnce) {
  Recorder r;
  Responder responder("send", r.sink());
  // The copy shares the answered state: once either answers, later answers through both return
  // false and reach no sink.
  auto copy = responder;
  EXPECT_FALSE(responder.answered());
  EXPECT_TRUE(copy.reject("You are signed out."));
  EXPECT_TRUE(responder.answered());
  EXPECT_FALSE(responder.resolve_null());
  EXPECT_FALSE(copy.reject("again"));
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0], (Answer{false, "You are signed out."}));
}

TEST(Responder, ResolvesWithJsonText) {
  Recorder r;
  Responder("a", r.sink()).resolve_json(R"({"configured":false})");
  Responder("b", r.sink()).resolve(nlohmann::json{{"x", "\xff"}});
  Responder("c", r.sink()).resolve_null();
  ASSERT_EQ(r.answers.size(), 3u);
  EXPECT_EQ(r.answers[0], (Answer{true, R"({"configured":false})"}));
  // The invalid byte 0xFF is written as the UTF-8 replacement character, so the answer text stays
  // valid UTF-8.
  EXPECT_EQ(r.answers[1], (Answer{true, "{\"x\":\"\xef\xbf\xbd\"}"}));
  EXPECT_EQ(r.answers[2], (Answer{true, "null"}));
}

TEST(Responder, ADroppedCallIsRejected) {
  Recorder r;
  { Responder dropped("login", r.sink()); }
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0], (Answer{false, "command login ended without an answer"}));
}

TEST(Responder, RacingThreadsGiveOneAnswer) {
  for (int round = 0; round < 50; ++round) {
    Recorder r;
    Responder responder("send", r.sink());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([responder, i]() mutable { responder.reject(std::to_string(i)); });
    for (auto& t : threads) t.join();
    // Each thread's copy ended with it. Replacing the original drops the last copy, which must not
    // add a "without an answer" rejection after the race already gave one.
    responder = Responder();
    EXPECT_EQ(r.answers.size(), 1u);
  }
}

struct Agent {
  int id = 1;
};

TEST(StateRegistry, KeyedByType) {
  auto registry = std::make_shared<StateRegistry>();
  EXPECT_TRUE(registry->manage(std::make_shared<Agent>()));
  // A second object of the same type is refused, and the first stays registered.
  EXPECT_FALSE(registry->manage(std::make_shared<Agent>(Agent{2})));
  ASSERT_NE(registry->get<Agent>(), nullptr);
  EXPECT_EQ(registry->get<Agent>()->id, 1);
  EXPECT_EQ(registry->get<int>(), nullptr);

  Call call;
  call.command = "login";
  // Before a registry is attached, state_of fails as well.
  EXPECT_FALSE(call.state_of<Agent>("agent"));
  call.state = registry;
  auto agent = call.state_of<Agent>("agent");
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->id, 1);
  auto missing = call.state_of<int>("count");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "the state `count` of command `login` is not registered");
}

TEST(Commands, UnknownCommandText) {
  EXPECT_EQ(unknown_command_text("Login"), "unknown command Login");
}

}  // namespace
}  // namespace kavro::shell
