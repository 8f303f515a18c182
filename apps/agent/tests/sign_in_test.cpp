// The sign-in against the test signaling server over TLS on 127.0.0.1.
#include "apps/agent/commands.hpp"
#include "apps/agent/config.hpp"
#include "apps/agent/friendly_error.hpp"
#include "apps/agent/tests/link_fixture.hpp"
#include "common/log.hpp"
#include "tests/support/deaf_listener.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <sstream>

namespace kavro::agent {
namespace {

using test::Frame;
using test::LoginReply;
using test::SignalingScript;

// The account's password has blanks at both ends, which shows that the password is sent to the
// server unchanged while the user name is trimmed.
TEST_F(LinkTest, AnAcceptedLoginStoresTheLinkAndAnswersTheProfile) {
  SignalingScript script;
  script.account = {"ann", " pass word ", "admin",
                    R"([{"id":"d1","name":"Desk","online":true,"busy":false}])"};
  start_server(script);
  // " ann\n" is trimmed to "ann" before it is sent, so the account's user name matches.
  auto result = sign_in_as(" ann\n", " pass word ");
  ASSERT_TRUE(result) << result.error().render();
  // The result carries the user name, the role and the devices parsed from the account's list of
  // devices.
  EXPECT_EQ(*result, (SignInResult{"ann", "admin", {{"d1", "Desk", true, false}}}));
  // Trimmed user name, password as given, three members in this order.
  ASSERT_TRUE(server->wait_for_received(1));
  EXPECT_EQ(server->received()[0].text, R"({"t":"login","user":"ann","password":" pass word "})");
  EXPECT_TRUE(signed_in());
  // After sign-in the stored link carries later messages, so the server's second received frame is
  // the devices request.
  ASSERT_TRUE(send_now(net::new_msg("devices")));
  ASSERT_TRUE(server->wait_for_received(2));
  EXPECT_EQ(server->received()[1].text, R"({"t":"devices"})");
}

// Trimming removes Unicode White_Space only, and only at the two ends of the user name.
TEST_F(LinkTest, TheUserNameLosesUnicodeWhiteSpaceOnly) {
  start_server();
  // U+3000 and U+00A0 around, a zero width space (not white space) inside.
  auto result = sign_in_as(
      "\xE3\x80\x80\xE2\x80\x8B"
      "ann\xC2\xA0\t",
      "");
  // The input is U+3000, U+200B, "ann", U+00A0 and a tab; the front trim stops at U+200B, and the
  // back trim removes the tab and then U+00A0, which leaves U+200B followed by "ann".
  ASSERT_TRUE(result);
  EXPECT_EQ(server->received()[0].text,
            "{\"t\":\"login\",\"user\":\"\xE2\x80\x8B"
            "ann\",\"password\":\"\"}");
}

// The login reply is silent, so the frames listed in each case are the server's whole answer to
// the login.
TEST_F(LinkTest, TheFirstAnswerDecides) {
  struct Case {
    const char* what;
    std::vector<Frame> answer;
    // When `accepted` is empty, the case expects a failure whose rendered text equals `failure`.
    std::optional<SignInResult> accepted;  // else `failure`
    std::string failure;
  };
  // From these cases: malformed text and binary frames are skipped, the first well-formed message
  // decides, its "t" must equal "login_ok" exactly, and a login_error's message is rendered as
  // given, even when it is empty.
  const Case cases[] = {
      {"bare login_ok", {Frame::text(R"({"t":"login_ok"})")}, SignInResult{}, ""},
      {"login_ok with a message",
       {Frame::text(R"({"t":"login_ok","user":"u","role":"r","message":"hello"})")},
       SignInResult{"u", "r", {}},
       ""},
      {"malformed, then login_ok",
       {Frame::text("{oops"), Frame::binary("\x01\x02"), Frame::text(R"({"t":"login_ok"})")},
       SignInResult{},
       ""},
      {"letter case differs", {Frame::text(R"({"t":"LOGIN_OK"})")}, std::nullopt, "Login failed."},
      {"trailing blank", {Frame::text(R"({"t":"login_ok "})")}, std::nullopt, "Login failed."},
      {"another kind first",
       {Frame::text(R"({"t":"devices"})"), Frame::text(R"({"t":"login_ok"})")},
       std::nullopt,
       "Login failed."},
      {"refusal with a message",
       {Frame::text(R"({"t":"login_error","message":"Wrong password."})")},
       std::nullopt,
       "Wrong password."},
      {"refusal with an empty message",
       {Frame::text(R"({"t":"login_error","message":""})")},
       std::nullopt,
       ""},
      {"close instead of an answer",
       {Frame::close()},
       std::nullopt,
       "The server closed the connection."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignalingScript script;
    script.login = LoginReply::silent;
    script.before_reply = c.answer;
    // Each case starts a new server with its own script.
    start_server(script);
    auto result = sign_in_as("ann", "pw");
    if (c.accepted) {
      ASSERT_TRUE(result) << result.error().render();
      EXPECT_EQ(*result, *c.accepted);
      EXPECT_TRUE(signed_in());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().render(), c.failure);
      EXPECT_FALSE(signed_in());
      // The attempt's connection is let go: our side closes it.
      EXPECT_TRUE(server->wait_for_closed(1));
    }
    // Ending the active link between cases makes each case start signed out.
    test::run_task(runtime.executor(), end_active_link(*agent));
  }
}

TEST_F(LinkTest, AServerThatNeverAnswersTimesOutAndIsClosedFromOurSide) {
  SignalingScript script;
  script.login = LoginReply::silent;
  start_server(script);
  // The third argument is the answer limit, set to 150 ms here so the silent server times the
  // attempt out quickly.
  auto result = sign_in_as("ann", "pw", 150ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(), "The server didn't answer in time.");
  ASSERT_TRUE(server->wait_for_closed(1));
  // The timeout closes the connection from the client side, not the server side.
  EXPECT_TRUE(server->closed_by_client(1));
  EXPECT_FALSE(signed_in());
}

TEST_F(LinkTest, AServerThatClosesRightAfterTheUpgrade) {
  SignalingScript script;
  // The server completes the WebSocket upgrade and then closes at once, before any login reply.
  script.close_after_upgrade = true;
  start_server(script);
  auto result = sign_in_as("ann", "pw");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(), "The server closed the connection.");
}

TEST_F(LinkTest, ConnectionFailuresComeAsTheTechniciansSentence) {
  SignalingScript script;
  script.upgrade_status = 401;
  start_server(script);
  auto result = sign_in_as("ann", "pw");
  ASSERT_FALSE(result);
  // The expected sentence is built by `friendly_connection_error` from the same error chain, so
  // this test follows that function's wording rather than fixing it here.
  auto url = "wss://" + server->address() + "/ws/agent";
  EXPECT_EQ(result.error().render(),
            friendly_connection_error(
                Error("HTTP error: 401 Unauthorized").context("connecting to " + url)));

  test::SignalingServerOptions foreign;
  // A server certificate from another issuer must make the TLS check fail with "UnknownIssuer" in
  // the rendered error.
  foreign.certificate = test::test_pki().other_server;
  server = std::make_unique<test::SignalingServer>(std::move(foreign));
  // The configuration is pointed at the new server's address before the next attempt.
  write_config(server->address());
  result = sign_in_as("ann", "pw");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().render().find("UnknownIssuer"), std::string::npos)
      << result.error().render();
}

TEST_F(LinkTest, AServerNameThatDoesNotResolveReadsAsUnreachable) {
  // The system's own resolver: the .invalid domain never resolves.
  write_config("kavro-server.invalid");
  auto result = sign_in_as("ann", "pw");
  ASSERT_FALSE(result);
  const auto text = result.error().render();
  // Only the start and the end of the text are checked, because the resolver's own message in
  // between varies from system to system.
  EXPECT_TRUE(text.starts_with(
      "Can't reach the server (connecting to wss://kavro-server.invalid/ws/agent: IO error: "))
      << text;
  EXPECT_TRUE(text.ends_with(").")) << text;
}

TEST_F(LinkTest, AServerThatNeverAnswersTheConnectionGivesUpAtTheLimitAndAllowsAnotherTry) {
  // The listener accepts TCP connections but never answers, so the TLS handshake runs into the 300
  // ms connect limit.
  test::DeafListener deaf;
  write_config(deaf.address());
  auto result = sign_in_as("ann", "pw", answer_limit, {.connect = 300ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(), "Can't reach the server (connecting to wss://" +
                                         deaf.address() +
                                         "/ws/agent: IO error: TLS handshake timed out).");
  EXPECT_FALSE(signed_in());

  // Mended (the right port), the next attempt signs in.
  start_server();
  // A failed attempt leaves nothing behind that blocks a later one.
  EXPECT_TRUE(sign_in_as("ann", "pw"));
}

TEST_F(LinkTest, AServerThatAnswersTheUpgradeSlowlyWithinTheLimitStillSignsIn) {
  SignalingScript script;
  script.upgrade_delay = 300ms;
  start_server(script);
  // The upgrade is delayed by 300 ms, well under the 10 s connect limit, so the attempt must still
  // succeed.
  auto result = sign_in_as("ann", "pw", answer_limit, {.connect = 10s});
  ASSERT_TRUE(result) << result.error().render();
  EXPECT_TRUE(signed_in());
}

TEST_F(LinkTest, ASignInUnderAPageThatWasReplacedStoresNoLink) {
  SignalingScript script;
  script.login = LoginReply::silent;
  start_server(script);
  // The task runs on a strand so that the test can act while the login is still waiting for its
  // answer.
  auto pending = boost::asio::co_spawn(make_task_strand(runtime.executor()),
                                       sign_in_task("ann", "pw"), boost::asio::use_future);
  ASSERT_TRUE(server->wait_for_received(1));  // the login is at the server
  // The page is replaced while the login is pending; the login_ok that arrives afterwards must not
  // store a link.
  test::run_task(runtime.executor(), page_started(agent));
  server->send(Frame::text(R"({"t":"login_ok"})"));
  auto result = pending.get();
  ASSERT_FALSE(result);
  // The attempt fails with the signed-out text, and its connection is closed from the client side.
  EXPECT_EQ(result.error().render(), signed_out_text);
  EXPECT_FALSE(signed_in());
  ASSERT_TRUE(server->wait_for_closed(1));
  EXPECT_TRUE(server->closed_by_client(1));
}

TEST_F(LinkTest, MissingConfigurationEndsTheLinkAndTouchesNoNetwork) {
  start_server();
  ASSERT_TRUE(sign_in_as("ann", "pw"));
  std::filesystem::remove(config / "agent.json");
  // With agent.json removed, the settings fail to load; the sign-in must report that same error.
  auto expected = load_connection_settings(*app);
  ASSERT_FALSE(expected);
  auto result = sign_in_as("ann", "pw");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(), expected.error().render());
  EXPECT_FALSE(signed_in());
  ASSERT_TRUE(server->wait_for_closed(1));
  EXPECT_TRUE(server->closed_by_client(1));
  // The existing link was ended by the client, and because the count of sessions stays at 1, no
  // new connection was opened.
  EXPECT_EQ(server->sessions(), 1u);  // no second connection was attempted
}

TEST_F(LinkTest, AWrongPasswordWhileSignedInLeavesTheProgramSignedOut) {
  SignalingScript script;
  script.account = {"ann", "right", "admin", "[]"};
  start_server(script);
  ASSERT_TRUE(sign_in_as("ann", "right"));
  auto result = sign_in_as("ann", "wrong");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(), "Invalid user name or password.");
  EXPECT_FALSE(signed_in());
  ASSERT_TRUE(server->wait_for_closed(1));
  EXPECT_TRUE(server->closed_by_client(1));
  std::this_thread::sleep_for(50ms);
  // A failed sign-in while signed in ends the old link without sending a disconnected event to the
  // page.
  EXPECT_TRUE(app->events().empty());  // the old forwarder was stopped, not told
}

TEST_F(LinkTest, SigningInAgainReplacesTheLinkQuietly) {
  start_server();
  ASSERT_TRUE(sign_in_as("ann", "pw"));
  ASSERT_TRUE(sign_in_as("bob", "pw"));
  ASSERT_TRUE(server->wait_for_closed(1));
  // The first link is closed by the client when the second one replaces it.
  EXPECT_TRUE(server->closed_by_client(1));
  ASSERT_TRUE(send_now(net::new_msg("devices")));
  ASSERT_TRUE(server->wait_for_received(3));
  // Later messages go on session 2, and frames from session 2 are forwarded to the page as events.
  EXPECT_EQ(server->received()[2].session, 2u);
  server->send(Frame::text(R"({"t":"waiting"})"), 2);
  ASSERT_TRUE(app->wait_for_events(1));
  EXPECT_EQ(event_payloads(), std::vector<std::string>{R"({"t":"waiting"})"});
}

TEST_F(LinkTest, OverlappingSignInsEndWithTheLinkStoredLast) {
  SignalingScript script;
  // Each session's login_ok is sent by the test, so it decides which sign-in finishes first.
  script.login = LoginReply::silent;  // the test answers each session itself
  start_server(script);
  auto first = boost::asio::co_spawn(make_task_strand(runtime.executor()),
                                     sign_in_task("ann", "pw"), boost::asio::use_future);
  ASSERT_TRUE(server->wait_for_received(1));
  auto second = boost::asio::co_spawn(make_task_strand(runtime.executor()),
                                      sign_in_task("ann", "pw"), boost::asio::use_future);
  ASSERT_TRUE(server->wait_for_received(2));

  // Session 2 is answered first and stored; session 1 is answered later and replaces it, so the
  // link stored last holds the slot.
  server->send(Frame::text(test::login_ok_text("ann", "admin")), 2);
  ASSERT_TRUE(second.get());
  server->send(Frame::text(test::login_ok_text("ann", "admin")), 1);
  ASSERT_TRUE(first.get());

  // The second-stored link (session 1) holds the slot; session 2 was closed.
  ASSERT_TRUE(server->wait_for_closed(2));
  EXPECT_TRUE(server->closed_by_client(2));
  EXPECT_TRUE(signed_in());
  ASSERT_TRUE(send_now(net::new_msg("devices")));
  ASSERT_TRUE(server->wait_for_received(3));
  EXPECT_EQ(server->received()[2].session, 1u);
  std::this_thread::sleep_for(50ms);
  // The replaced link's forwarder sends no event when its connection closes.
  EXPECT_TRUE(app->events().empty());  // the replaced forwarder said nothing

  // The stored link's own end still signs out.
  server->close(1);
  ASSERT_TRUE(app->wait_for_events(1));
  EXPECT_EQ(event_payloads(), std::vector<std::string>{disconnected_json});
  EXPECT_TRUE(eventually([&] { return !signed_in(); }));
}

TEST_F(LinkTest, ALinkThatDiesAtOnceIsNotLeftStored) {
  SignalingScript script;
  // The server closes right after its login reply, so the link dies around the moment it is
  // stored.
  script.after_reply = {Frame::close()};
  start_server(script);
  // Ten rounds repeat the race between storing the link and its close; every round must end signed
  // out with one disconnected event.
  for (int round = 1; round <= 10; ++round) {
    ASSERT_TRUE(sign_in_as("ann", "pw"));
    ASSERT_TRUE(app->wait_for_events(round));
    EXPECT_TRUE(eventually([&] { return !signed_in(); })) << "round " << round;
  }
  EXPECT_EQ(event_payloads(), std::vector<std::string>(10, disconnected_json));
}

TEST_F(LinkTest, ThePasswordNeverReachesTheLog) {
  const std::string password = "Pa55-never-logged";
  std::ostringstream lines;
  log::Options trace_everything;
  trace_everything.filter = "trace";
  // Everything down to trace level goes into `lines`, so any log line that carried the password
  // would be caught.
  log::init(trace_everything, std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  std::vector<std::string> texts;

  SignalingScript script;
  script.account = {"ann", password, "admin", "[]"};
  // Malformed frames and a frame with a "password" member make the signaling code log what it
  // ignores.
  script.before_reply = {Frame::text("{not json"), Frame::text(R"({"t":"x","password":1})")};
  script.after_reply = {Frame::text("{still not json"), Frame::close()};
  start_server(script);
  ASSERT_TRUE(sign_in_as("ann", password));
  ASSERT_TRUE(app->wait_for_events(1));  // disconnected
  auto wrong = sign_in_as("ann", password + "x");
  ASSERT_FALSE(wrong);
  texts.push_back(wrong.error().render());
  script.login = LoginReply::silent;
  start_server(script);
  auto silent = sign_in_as("ann", password, 50ms);
  ASSERT_FALSE(silent);
  texts.push_back(silent.error().render());
  // Logging is reset to the default options before `lines` goes out of scope, because the ostream
  // sink holds a reference to that stream.
  log::init(log::Options{});

  // This check shows that the signaling traffic was really logged, so the absence checks below are
  // not empty.
  EXPECT_NE(lines.str().find("ignoring malformed signaling message"), std::string::npos);
  EXPECT_EQ(lines.str().find(password), std::string::npos) << lines.str();
  for (const auto& t : texts) EXPECT_EQ(t.find(password), std::string::npos) << t;
}

}  // namespace
}  // namespace kavro::agent
