// The page's five commands through the dispatcher, with an application handle
// of the test's own, the real worker pool and the test signaling server over
// TLS on 127.0.0.1.
#include "apps/agent/commands.hpp"

#include "apps/agent/agent.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "net/queue.hpp"
#include "tests/support/pki.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/signaling_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace kavro::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::Answer;
using test::Frame;
using test::LoginReply;
using test::SignalingServer;
using test::SignalingServerOptions;

// resolved and rejected build the two shapes of shell::Answer the tests compare with: the flag
// says whether the page's promise is fulfilled, and the text is either the JSON result or the
// rejection message.
Answer resolved(std::string json_text) {
  return {true, std::move(json_text)};
}
Answer rejected(std::string text) {
  return {false, std::move(text)};
}

// The program's side of the shell: folders of the test's own, events kept in
// order, tasks on the given pool.
class TestApp final : public AppHandle {
 public:
  TestApp(fs::path config, fs::path exe, boost::asio::any_io_executor pool)
      : config_(std::move(config)), exe_(std::move(exe)), pool_(std::move(pool)) {}

  std::optional<fs::path> config_dir() const override { return config_; }
  std::optional<fs::path> executable_dir() const override { return exe_; }
  std::string package_version() const override { return "0.1.11"; }
  boost::asio::any_io_executor executor() override { return pool_; }

  // The event is stored under the mutex and the notify comes after the lock is released, so a
  // waiter woken in wait_for_events always finds the new entry. emit reports every event as
  // delivered.
  bool emit(std::string_view event, std::string payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload)});
    }
    changed_.notify_all();
    return true;
  }

  using Event = std::pair<std::string, std::string>;
  // Returns a copy, so a test can inspect the events without holding the lock while the pool keeps
  // emitting.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Counts are cumulative over the whole test. For example, after two forwarded server records,
  // waiting for 3 waits for the disconnected record. Returns false when the limit passes first.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  fs::path config_;
  fs::path exe_;
  boost::asio::any_io_executor pool_;
  // Both members are mutable because the const readers events() and wait_for_events() must lock
  // and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// One dispatched call: whether the dispatcher took it, and the page's promise.
struct Dispatched {
  // taken is invoke_handler's return value. answered_at_once is true when the promise was already
  // fulfilled as dispatch returned, meaning the command answered inside the dispatcher call
  // itself.
  bool taken = false;
  bool answered_at_once = false;
  std::future<Answer> answer;

  // A missing answer becomes a rejection with a marker text that no command produces. A test then
  // fails on the comparison instead of blocking forever.
  Answer get(std::chrono::milliseconds limit = 20s) {
    if (answer.wait_for(limit) != std::future_status::ready)
      return rejected("<no answer within the limit>");
    return answer.get();
  }
};

class CommandsTest : public ::testing::Test {
 protected:
  // This is the worker pool whose executor TestApp hands to every command, so asynchronous answers
  // arrive from its threads.
  Runtime runtime{4};
  test::TempDir root;
  // Both folders start empty. Only configure() or a test's own write_file makes the installation
  // complete.
  fs::path config = root / "roaming" / "com.kavro.agent";
  fs::path exe = root / "bin";
  std::shared_ptr<TestApp> app;
  // The fixture's constructor registers this Agent in the state registry, which is how the
  // commands find it.
  std::shared_ptr<Agent> agent = std::make_shared<Agent>();
  std::shared_ptr<shell::StateRegistry> state = std::make_shared<shell::StateRegistry>();

  CommandsTest() {
    fs::create_directories(config);
    fs::create_directories(exe);
    app = std::make_shared<TestApp>(config, exe, runtime.executor());
    state->manage(agent);
  }

  // The promise is shared with the responder, so an answer that comes later from the pool still
  // has somewhere to go. answered_at_once is sampled with a zero wait right after invoke_handler
  // returns.
  Dispatched dispatch(std::string command, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    Dispatched d;
    d.answer = promise->get_future();
    shell::Call call{command, std::move(args),
                     shell::Responder(command, [promise](Answer a) { promise->set_value(a); }), app,
                     state};
    d.taken = invoke_handler(call);
    d.answered_at_once = d.answer.wait_for(0s) == std::future_status::ready;
    return d;
  }
  // A shortcut for tests that need only the final answer and not the dispatch flags.
  Answer answer(std::string command, json args = json::object()) {
    return dispatch(std::move(command), std::move(args)).get();
  }

  // Puts agent.json with the test server's address and the test CA certificate into the
  // configuration folder, which gives load_connection_settings a complete installation.
  void configure(const SignalingServer& server) {
    test::write_file(config / "agent.json", json{{"server", server.address()}}.dump());
    test::write_file(config / "ca.crt", test::test_pki().ca_cert);
  }

  // If try_lock fails, someone else holds the link lock, and that counts as signed in. Otherwise
  // the slot's optional decides.
  bool signed_in() {
    auto link = agent->link.try_lock();
    return !link || link->operator*().has_value();
  }
  // The forwarder empties the slot a moment after it has announced the end.
  bool wait_signed_out(std::chrono::milliseconds limit = 10s) {
    // Polls every 5 ms. It returns false only when the slot still holds a link after the deadline.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (signed_in()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The send command takes its record under the "msg" key.
  static json send_args(json msg) { return json{{"msg", std::move(msg)}}; }
};

// --- the dispatcher ----------------------------------------------------------

TEST_F(CommandsTest, TakesExactlyTheFiveCommandNames) {
  // Names must match exactly. Case changes, a leading or trailing blank, camelCase, the empty name
  // and a plugin-style name are all refused.
  struct Case {
    const char* name;
    bool taken;
  };
  for (auto c : {Case{"get_profile", true}, Case{"login", true}, Case{"logout", true},
                 Case{"send", true}, Case{"set_busy", true}, Case{"Login", false},
                 Case{"GET_PROFILE", false}, Case{"send ", false}, Case{" logout", false},
                 Case{"setBusy", false}, Case{"", false}, Case{"plugin:app|version", false}}) {
    SCOPED_TRACE(c.name);
    auto d = dispatch(c.name);
    EXPECT_EQ(d.taken, c.taken);
    // The dispatcher never answers a call it did not take, so that promise is still unfulfilled
    // when dispatch returns. For taken calls, any answer other than the marker passes.
    if (!c.taken) {
      EXPECT_FALSE(d.answered_at_once);
    } else {
      // Taken calls are answered exactly once, whatever the answer.
      EXPECT_NE(d.get(), rejected("<no answer within the limit>"));
    }
  }
}

// --- get_profile -------------------------------------------------------------

TEST_F(CommandsTest, GetProfileWithoutConfigurationNamesBothMissingFilesAtOnce) {
  // With neither file in either folder, both missing items are listed, the address before the
  // certificate, and the answer comes synchronously.
  auto d = dispatch("get_profile");
  ASSERT_TRUE(d.taken);
  EXPECT_TRUE(d.answered_at_once);
  EXPECT_EQ(d.get(),
            resolved(R"({"configured":false,"server":"","missing":)"
                     R"j(["server address (agent.json)","server certificate (ca.crt)"]})j"));
}

TEST_F(CommandsTest, GetProfileOfAConfiguredInstallationNamesItsServer) {
  // A ca.crt beside the executable counts, and the unexpected argument is ignored.
  test::write_file(config / "agent.json", R"({"server":"127.0.0.1:8443"})");
  test::write_file(exe / "ca.crt", test::test_pki().ca_cert);
  auto d = dispatch("get_profile", json{{"ignored", 1}});
  EXPECT_TRUE(d.answered_at_once);
  EXPECT_EQ(d.get(), resolved(R"({"configured":true,"server":"127.0.0.1:8443","missing":[]})"));
}

// --- set_busy ----------------------------------------------------------------

TEST_F(CommandsTest, SetBusyStoresTheFlagAtOnceAndSaysNothing) {
  // The log is captured to a local stream at trace level. An empty stream afterwards shows that
  // set_busy writes nothing even at trace. The log::init({}) at the end re-initialises the log
  // before this stream goes out of scope.
  std::ostringstream lines;
  log::init({.filter = "trace", .no_color = "1"},
            std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  // The values alternate, so each store is visible as a change of the flag.
  for (bool busy : {true, false, true, false}) {
    auto d = dispatch("set_busy", json{{"busy", busy}});
    EXPECT_TRUE(d.answered_at_once);
    EXPECT_EQ(d.get(), resolved("null"));
    EXPECT_EQ(agent->busy.load(), busy);
  }
  EXPECT_EQ(lines.str(), "");
  EXPECT_TRUE(app->events().empty());
  EXPECT_FALSE(signed_in());
  log::init({});
}

TEST_F(CommandsTest, SetBusyWithABadArgumentChangesNothing) {
  // busy starts true, and every bad argument must leave it true. Key lookup is case-sensitive
  // ("Busy" is missing). No coercion is made from 0, null or "false".
  agent->busy = true;
  struct Case {
    json args;
    const char* text;
  };
  for (const auto& c : {
           Case{json::object(), "command set_busy missing required key busy"},
           Case{{{"Busy", false}}, "command set_busy missing required key busy"},
           Case{{{"busy", 0}},
                "invalid args `busy` for command `set_busy`: invalid type: integer `0`, expected "
                "a boolean"},
           Case{{{"busy", nullptr}},
                "invalid args `busy` for command `set_busy`: invalid type: null, expected a "
                "boolean"},
           Case{{{"busy", "false"}},
                "invalid args `busy` for command `set_busy`: invalid type: string \"false\", "
                "expected a boolean"},
       }) {
    SCOPED_TRACE(c.args.dump());
    auto d = dispatch("set_busy", c.args);
    EXPECT_TRUE(d.answered_at_once);
    EXPECT_EQ(d.get(), rejected(c.text));
    EXPECT_TRUE(agent->busy.load());
  }
}

// --- send while signed out, and its inputs ------------------------------------

TEST_F(CommandsTest, SendRefusesEveryKindOffTheListWithoutTakingTheLock) {
  // The link lock is held for the whole test. A send that waited for the lock would end as the
  // marker after 20 s, so an immediate exact rejection proves that the kind check comes before the
  // lock. The refused kinds include near misses such as "connect ", "cance" and "devices\n", as
  // well as server-side kinds.
  auto held = agent->link.try_lock();  // a send that waited for it would never answer
  ASSERT_TRUE(held);
  for (const char* kind : {"login", "Connect", "connect ", " end", "END", "", "devices\n",
                           "login_ok", "signals", "cance", "waiting", "disconnected"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(answer("send", send_args({{"t", kind}, {"user", "u"}, {"password", "p"}})),
              rejected(std::string("message type ") + kind + " is not allowed"));
  }
}

TEST_F(CommandsTest, SendOfAnAllowedKindWaitsForTheLinkAndFindsItEmpty) {
  // Each of the five allowed kinds blocks while the lock is held, which the 100 ms timeout shows.
  // Once the lock is released, it finds the slot empty and answers with the signed-out text.
  for (const char* kind : {"end", "cancel", "signal", "devices", "connect"}) {
    SCOPED_TRACE(kind);
    auto held = agent->link.try_lock();
    ASSERT_TRUE(held);
    auto d = dispatch("send", send_args({{"t", kind}}));
    EXPECT_TRUE(d.taken);
    EXPECT_EQ(d.answer.wait_for(100ms), std::future_status::timeout);
    held.reset();
    EXPECT_EQ(d.get(), rejected("You are signed out."));
  }
}

// Argument errors are reported before the kind is examined. The empty-array case shows that the
// record has 25 positional fields.
TEST_F(CommandsTest, SendReportsABadRecordBeforeLookingAtItsKind) {
  struct Case {
    json args;
    const char* text;
  };
  for (const auto& c : {
           Case{json::object(), "command send missing required key msg"},
           Case{{{"message", {{"t", "end"}}}}, "command send missing required key msg"},
           Case{send_args(json::object()),
                "invalid args `msg` for command `send`: missing field `t`"},
           Case{send_args({{"T", "end"}}),
                "invalid args `msg` for command `send`: missing field `t`"},
           Case{send_args({{"t", "login"}, {"code", 5}}),
                "invalid args `msg` for command `send`: invalid type: integer `5`, expected a "
                "string"},
           Case{send_args("devices"),
                "invalid args `msg` for command `send`: invalid type: string \"devices\", "
                "expected struct Msg"},
           Case{send_args(nullptr),
                "invalid args `msg` for command `send`: invalid type: null, expected struct Msg"},
           Case{send_args(json::array()),
                "invalid args `msg` for command `send`: invalid length 0, expected struct Msg "
                "with 25 elements"},
       }) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(answer("send", c.args), rejected(c.text));
  }
}

// In the array form the first element is t. "login" is refused by its kind; "devices" passes,
// reaches the lock and finds no link.
TEST_F(CommandsTest, SendTakesTheRecordInItsArrayForm) {
  EXPECT_EQ(answer("send", send_args(json::array({"login"}))),
            rejected("message type login is not allowed"));
  EXPECT_EQ(answer("send", send_args(json::array({"devices"}))), rejected("You are signed out."));
}

// Logout while signed out is answered with null every time, ignores extra arguments and emits no
// event.
TEST_F(CommandsTest, LogoutWhenSignedOutAnswersNullAndDoesNothingElse) {
  EXPECT_EQ(answer("logout"), resolved("null"));
  EXPECT_EQ(answer("logout", json{{"extra", true}}), resolved("null"));
  EXPECT_FALSE(signed_in());
  EXPECT_TRUE(app->events().empty());
}

// The writer task has ended (it let go of the queue's receiving half) while
// the link is still in the slot.
TEST_F(CommandsTest, SendAfterTheWriterEndedReportsTheLostConnectionUntilTheSlotIsEmptied) {
  // With writer_side released, outgoing has no receiver. A link built on it is placed in the slot
  // with an empty TaskHandle.
  auto [outgoing, writer_side] = net::make_queue<net::Msg>();
  writer_side.release();
  {
    auto link = agent->link.try_lock();
    ASSERT_TRUE(link);
    **link = ActiveLink{std::move(outgoing), TaskHandle{}};
  }
  // Three failing sends in a row show that the failure does not empty the slot. Only the logout
  // that follows does.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(answer("send", send_args({{"t", "signal"}, {"session_id", "s1"}})),
              rejected("The connection to the server was lost."));
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(answer("logout"), resolved("null"));
  EXPECT_EQ(answer("send", send_args({{"t", "signal"}})), rejected("You are signed out."));
}

// --- login, and the live link --------------------------------------------------

TEST_F(CommandsTest, LoginReportsItsFirstBadArgumentWithoutConnecting) {
  // Argument checks run before any connect, and server.sessions() staying at 0 confirms this. The
  // user is checked before the password.
  SignalingServer server;
  configure(server);
  struct Case {
    json args;
    const char* text;
  };
  for (const auto& c : {
           Case{json::object(), "command login missing required key user"},
           Case{{{"password", "pw"}}, "command login missing required key user"},
           Case{{{"user", "ann"}}, "command login missing required key password"},
           Case{{{"user", 7}},
                "invalid args `user` for command `login`: invalid type: integer `7`, expected a "
                "string"},
           Case{{{"user", "ann"}, {"password", nullptr}},
                "invalid args `password` for command `login`: invalid type: null, expected a "
                "string"},
       }) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(answer("login", c.args), rejected(c.text));
  }
  EXPECT_EQ(server.sessions(), 0u);
}

// The user is trimmed (" ann\n" becomes "ann"), while the password goes out unchanged with its
// blanks, as the first received frame shows. The answer drops the device member the record does
// not know ("extra").
TEST_F(CommandsTest, LoginAnswersTheTechniciansProfileAndForwardsWhatTheServerSends) {
  SignalingServerOptions options;
  options.script.account = {.user = "ann",
                            .password = " pass word ",
                            .role = "admin",
                            .devices_json = R"([{"id":"h1","name":"Front \"desk\"","online":true,)"
                                            R"("busy":false,"extra":1}])"};
  SignalingServer server(options);
  configure(server);

  auto d = dispatch("login", {{"user", " ann\n"}, {"password", " pass word "}});
  EXPECT_TRUE(d.taken);
  EXPECT_EQ(d.get(),
            resolved(R"({"user":"ann","role":"admin","devices":)"
                     R"([{"id":"h1","name":"Front \"desk\"","online":true,"busy":false}]})"));
  ASSERT_TRUE(server.wait_for_received(1));
  EXPECT_EQ(server.received()[0].text, R"({"t":"login","user":"ann","password":" pass word "})");

  // Sends reach the server in order. "login" is refused even while signed in and is never sent,
  // which is why exactly 3 frames arrive.
  EXPECT_EQ(answer("send", send_args({{"t", "connect"}, {"code", "123456789"}})), resolved("null"));
  EXPECT_EQ(answer("send", send_args({{"t", "login"}, {"user", "x"}})),
            rejected("message type login is not allowed"));
  EXPECT_EQ(answer("send", send_args({{"t", "devices"}})), resolved("null"));
  ASSERT_TRUE(server.wait_for_received(3));
  auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].text, R"({"t":"connect","code":"123456789"})");
  EXPECT_EQ(got[2].text, R"({"t":"devices"})");

  // Forwarded records are written anew: members come out as t, session_id, reason, and the unknown
  // x is dropped. Closing the server adds a disconnected record, after which the forwarder empties
  // the slot.
  server.send(Frame::text(R"({"reason":"r","t":"waiting","session_id":"s1","x":[1]})"));
  server.send(Frame::text(R"({"t":"devices","devices":[]})"));
  ASSERT_TRUE(app->wait_for_events(2));
  server.close();
  ASSERT_TRUE(app->wait_for_events(3));
  EXPECT_EQ(app->events(), (std::vector<TestApp::Event>{
                               {"server", R"({"t":"waiting","session_id":"s1","reason":"r"})"},
                               {"server", R"({"t":"devices","devices":[]})"},
                               {"server", R"({"t":"disconnected"})"},
                           }));
  ASSERT_TRUE(wait_signed_out());
  EXPECT_EQ(answer("send", send_args({{"t", "devices"}})), rejected("You are signed out."));
}

// The server's only reply is a login_ok without a devices member, and the answer still carries an
// empty list.
TEST_F(CommandsTest, LoginWhoseServerSentNoDevicesStillAnswersAnEmptyList) {
  SignalingServerOptions options;
  options.script.login = LoginReply::silent;
  options.script.before_reply = {Frame::text(R"({"t":"login_ok","user":"bob","role":"viewer"})")};
  SignalingServer server(options);
  configure(server);
  EXPECT_EQ(answer("login", {{"user", "bob"}, {"password", ""}}),
            resolved(R"({"user":"bob","role":"viewer","devices":[]})"));
}

// The server's message is passed on verbatim, blanks, non-ASCII characters and the empty string
// included. Only an absent message falls back to "Login failed.". No link is stored after a
// refusal.
TEST_F(CommandsTest, ARefusedLoginRejectsWithTheServersTextUnchanged) {
  struct Case {
    std::optional<std::string> message;
    const char* text;
  };
  for (const auto& c : {Case{"Invalid user name or password.", "Invalid user name or password."},
                        Case{"  Kein Zugang – gesperrt\n", "  Kein Zugang – gesperrt\n"},
                        Case{"", ""}, Case{std::nullopt, "Login failed."}}) {
    SCOPED_TRACE(c.text);
    SignalingServerOptions options;
    options.script.login = LoginReply::refuse;
    options.script.refuse_message = c.message;
    SignalingServer server(options);
    configure(server);
    EXPECT_EQ(answer("login", {{"user", "ann"}, {"password", "wrong"}}), rejected(c.text));
    EXPECT_FALSE(signed_in());
  }
}

// The rejection is the same set-up text that load_connection_settings renders when both files are
// missing.
TEST_F(CommandsTest, LoginWithoutConfigurationRejectsWithTheSetUpText) {
  EXPECT_EQ(answer("login", {{"user", "ann"}, {"password", "pw"}}),
            rejected("This copy of the Agent isn't set up (missing: server address "
                     "(agent.json), server certificate (ca.crt)). Reinstall it from the download "
                     "page."));
}

// A login that the page sent just before it started again, whose task first
// runs after the restart (the pool was busy): it belongs to the page that has
// gone, so the new page's sign-in screen is not left with a live link behind it.
TEST_F(CommandsTest, ALoginFromAPageThatStartedAgainBeforeItsTaskRanStoresNoLink) {
  // The one-thread pool is blocked by the posted job, so the login task waits behind it.
  // page_started then runs on the other pool and moves the page count on. When the login finally
  // reaches its page check after the server's answer, the check fails: the login is rejected, no
  // link is stored, and the client closes the connection.
  SignalingServer server;
  configure(server);
  Runtime held{1};
  app = std::make_shared<TestApp>(config, exe, held.executor());
  std::promise<void> release;
  boost::asio::post(held.executor(), [ran = release.get_future()]() mutable { ran.wait(); });

  auto login = dispatch("login", {{"user", "ann"}, {"password", "pw"}});
  ASSERT_TRUE(login.taken);
  test::run_task(runtime.executor(), page_started(agent));
  release.set_value();

  EXPECT_EQ(login.get(), rejected("You are signed out."));
  EXPECT_FALSE(signed_in());
  ASSERT_TRUE(server.wait_for_closed(1));
  EXPECT_TRUE(server.closed_by_client(1));
}

// end_active_link aborts the forwarder before releasing the outgoing half, so the close raises no
// disconnected event. The server received nothing beyond the login frame.
TEST_F(CommandsTest, LogoutWhileSignedInClosesTheLinkWithoutADisconnectedEvent) {
  SignalingServer server;
  configure(server);
  ASSERT_TRUE(answer("login", {{"user", "ann"}, {"password", "pw"}}).ok);
  EXPECT_EQ(answer("logout"), resolved("null"));
  EXPECT_FALSE(signed_in());
  ASSERT_TRUE(server.wait_for_closed(1));
  EXPECT_TRUE(server.closed_by_client(1));
  EXPECT_EQ(answer("send", send_args({{"t", "devices"}})), rejected("You are signed out."));
  std::this_thread::sleep_for(100ms);  // room for a stray event to show up
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(server.received().size(), 1u);  // the login only
}

// 200 sends dispatched at once must each be answered with null and arrive exactly once; their
// order is not checked. seen.at throws on an index outside the range.
TEST_F(CommandsTest, ManySendsAtOnceEachReachTheServerOnce) {
  SignalingServer server;
  configure(server);
  ASSERT_TRUE(answer("login", {{"user", "ann"}, {"password", "pw"}}).ok);
  constexpr int count = 200;
  std::vector<Dispatched> calls;
  for (int i = 0; i < count; ++i)
    calls.push_back(
        dispatch("send", send_args({{"t", "signal"}, {"session_id", "s"}, {"data", {{"i", i}}}})));
  for (auto& c : calls) EXPECT_EQ(c.get(), resolved("null"));
  ASSERT_TRUE(server.wait_for_received(1 + count));
  std::vector<int> seen(count, 0);
  for (const auto& r : server.received())
    if (auto j = json::parse(r.text); j["t"] == "signal") ++seen.at(j["data"]["i"].get<int>());
  EXPECT_EQ(seen, std::vector<int>(count, 1));
}

}  // namespace
}  // namespace kavro::agent
