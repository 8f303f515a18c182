// The connect step, the reader and writer tasks and the queue operations,
// against the test signaling server over TLS on 127.0.0.1.
#include "net/connection.hpp"

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "net/ws_target.hpp"
#include "tests/support/deaf_listener.hpp"
#include "tests/support/pki.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/signaling_server.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace kavro::net {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::LoginReply;
using test::SignalingServer;
using test::SignalingServerOptions;

// A server that never answers the login: the test sends what it wants.
SignalingServerOptions silent_server() {
  // The script's other replies keep their defaults, so only the answer to the login is held back.
  SignalingServerOptions options;
  options.script.login = LoginReply::silent;
  return options;
}

// Only the test PKI's CA is trusted, so a server presenting another certificate fails its
// handshake.
ConnectionSettings settings_for(std::string server) {
  return {std::move(server), test::test_pki().ca_cert, std::nullopt};
}

// Each helper blocks the test thread until run_task has driven its coroutine to completion on the
// runtime's executor.
class ConnectionTest : public ::testing::Test {
 protected:
  Runtime runtime{4};

  Result<Connection> open(const ConnectionSettings& settings, LinkLimits limits = {}) {
    return test::run_task(runtime.executor(),
                          connect(runtime.executor(), settings, "/ws/agent", limits));
  }
  Connection open_to(const SignalingServer& server, LinkLimits limits = {}) {
    auto conn = open(settings_for(server.address()), limits);
    // Throwing the rendered error aborts the test with the cause of the failed connect.
    if (!conn) throw std::runtime_error(conn.error().render());
    return std::move(*conn);
  }
  std::optional<Msg> recv(Incoming& in) {
    return test::run_task(runtime.executor(), connection_recv(in));
  }
  // Returns only once recv yields nullopt, so use it only where the server ends the stream.
  std::vector<std::string> drain_kinds(Incoming& in) {
    std::vector<std::string> kinds;
    while (auto m = recv(in)) kinds.push_back(m->t);
    return kinds;
  }
};

// An empty code leaves the record's code as new_msg made it, so no code field is written.
Msg record(std::string kind, std::string code = {}) {
  auto m = new_msg(kind);
  if (!code.empty()) m.code = std::move(code);
  return m;
}

// --- the URL -------------------------------------------------------------

TEST(SignalingUrl, IsPlainConcatenationAndDefaultsToPort443) {
  // Each case gives a server string, the expected URL and the target fields parsed back from that
  // URL.
  struct Case {
    const char* server;
    const char* url;
    const char* host;
    const char* port;
    const char* host_header;
  };
  // Without a port the target gets 443, while the host header keeps the server text as given. An
  // IPv6 host loses its brackets in host but keeps them in the header.
  const Case cases[] = {
      {"signal.example.com", "wss://signal.example.com/ws/agent", "signal.example.com", "443",
       "signal.example.com"},
      {"signal.example.com:8443", "wss://signal.example.com:8443/ws/agent", "signal.example.com",
       "8443", "signal.example.com:8443"},
      {"127.0.0.1:9", "wss://127.0.0.1:9/ws/agent", "127.0.0.1", "9", "127.0.0.1:9"},
      {"[::1]:8443", "wss://[::1]:8443/ws/agent", "::1", "8443", "[::1]:8443"},
  };
  for (const auto& c : cases) {
    auto url = signaling_url(c.server, "/ws/agent");
    EXPECT_EQ(url, c.url);
    auto target = parse_ws_url(url);
    ASSERT_TRUE(target) << c.server << ": " << target.error().render();
    EXPECT_EQ(*target, (WsTarget{c.host, c.port, c.host_header, "/ws/agent"})) << c.server;
  }
}

TEST(SignalingUrl, AnUnusableUrlIsAUrlError) {
  // The cases are an empty host, a port above 65535, a port that is not a number, a space, and
  // slash and backslash characters in the host.
  for (const char* server : {"", "host:99999", "host:port", "bad host", "a/b\\c:1"}) {
    auto target = parse_ws_url(signaling_url(server, "/ws/agent"));
    ASSERT_FALSE(target) << server;
    EXPECT_TRUE(target.error().render().starts_with("URL error: ")) << target.error().render();
  }
}

// --- connect failures ---------------------------------------------------

TEST_F(ConnectionTest, FailuresNameTheUrlAndTheCause) {
  // Three servers: one whose certificate comes from another issuer, and two that refuse the
  // WebSocket upgrade with 401 and 403.
  SignalingServerOptions foreign;
  foreign.certificate = test::test_pki().other_server;
  SignalingServer untrusted(std::move(foreign));
  SignalingServerOptions unauthorized, forbidden;
  unauthorized.script.upgrade_status = 401;
  forbidden.script.upgrade_status = 403;
  SignalingServer refusing_401(std::move(unauthorized));
  SignalingServer refusing_403(std::move(forbidden));

  struct Case {
    std::string server;
    std::vector<std::string> contains;
  };
  // "nope.invalid" never resolves, so it fails with an IO error. "host:99999" fails as a URL error
  // before any network use.
  const Case cases[] = {
      {"nope.invalid", {": IO error: "}},
      {untrusted.address(), {": IO error: ", "invalid peer certificate: ", "UnknownIssuer"}},
      {refusing_401.address(), {": HTTP error: 401"}},
      {refusing_403.address(), {": HTTP error: 403"}},
      {"host:99999", {": URL error: "}},
  };
  for (const auto& c : cases) {
    auto conn = open(settings_for(c.server));
    ASSERT_FALSE(conn) << c.server;
    const auto error = conn.error();
    const auto& chain = error.chain();
    // Every failure has two links: the "connecting to <url>" context and then the cause.
    ASSERT_EQ(chain.size(), 2u) << conn.error().render();
    EXPECT_EQ(chain[0], "connecting to wss://" + c.server + "/ws/agent");
    for (const auto& piece : c.contains)
      EXPECT_NE(conn.error().render().find(piece), std::string::npos) << conn.error().render();
  }
}

// Destroying a server right after it bound frees its port, so a connect there is refused. The
// exact text checks that the system's own description is kept.
TEST_F(ConnectionTest, ARefusedPortReportsTheSystemsDescription) {
  // A port that was just free: nobody listens there.
  std::uint16_t port;
  {
    SignalingServer gone;
    port = gone.port();
  }
  auto conn = open(settings_for("127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().render(), "connecting to wss://127.0.0.1:" + std::to_string(port) +
                                       "/ws/agent: IO error: Connection refused");
}

// An unreadable CA fails while TLS is being set up, before any socket opens. So the error has no
// "connecting to" context, and the server counts no session.
TEST_F(ConnectionTest, ATlsSetUpFailureIsReturnedUnchangedWithoutNetwork) {
  SignalingServer server;
  auto settings = settings_for(server.address());
  settings.ca = "not a certificate";
  auto conn = open(settings);
  ASSERT_FALSE(conn);
  EXPECT_FALSE(conn.error().render().starts_with("connecting to")) << conn.error().render();
  EXPECT_EQ(server.sessions(), 0u);
}

// The deaf listener accepts TCP but never speaks, so the TLS handshake hangs. no_upgrade completes
// TLS but never answers the upgrade, so the limit ends that step instead.
TEST_F(ConnectionTest, TheConnectStepEndsAtItsLimitNamingTheStepThatHung) {
  test::DeafListener deaf;
  auto options = silent_server();
  options.script.upgrade_delay = test::SignalingScript::never;
  SignalingServer no_upgrade(std::move(options));
  const std::pair<std::string, std::string> cases[] = {
      {deaf.address(), "TLS handshake timed out"},
      {no_upgrade.address(), "WebSocket upgrade timed out"},
  };
  for (const auto& [server, step] : cases) {
    auto conn = open(settings_for(server), {.connect = 300ms});
    ASSERT_FALSE(conn) << server;
    EXPECT_EQ(conn.error().render(),
              "connecting to wss://" + server + "/ws/agent: IO error: " + step);
  }
}

// The upgrade takes 200ms, well inside the 2s limit. Sleeping until 200ms past the limit shows
// that the limit's timer no longer touches the open connection.
TEST_F(ConnectionTest, ASlowServerWithinTheLimitConnectsAndTheLimitEndsWithTheConnect) {
  auto options = silent_server();
  options.script.upgrade_delay = 200ms;
  SignalingServer slow(std::move(options));
  constexpr auto limit = 2s;
  const auto started = std::chrono::steady_clock::now();
  auto conn = open_to(slow, {.connect = limit});
  // Past the connect limit, the live connection carries records both ways.
  std::this_thread::sleep_until(started + limit + 200ms);
  ASSERT_TRUE(connection_send(conn.outgoing, new_msg("login")));
  ASSERT_TRUE(slow.wait_for_received(1));
  // The server is silent, so its answer to the login is sent by hand.
  slow.send(Frame::text(R"({"t":"waiting"})"));
  auto answer = recv(conn.incoming);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->t, "waiting");
}

// --- records both ways --------------------------------------------------

TEST_F(ConnectionTest, EachRecordTravelsAsOneCompactTextFrame) {
  // The default server script answers the login, which the recv at the end picks up as login_ok.
  SignalingServer server;
  auto conn = open_to(server);
  auto login = new_msg("login");
  login.user = "ann";
  login.password = "p\"w";
  ASSERT_TRUE(connection_send(conn.outgoing, login));
  ASSERT_TRUE(connection_send(conn.outgoing, record("connect", "123456789")));
  ASSERT_TRUE(server.wait_for_received(2));
  auto got = server.received();
  // Fields appear in a fixed order with no spaces, and the quote in the password is escaped.
  EXPECT_EQ(got[0].text, R"({"t":"login","user":"ann","password":"p\"w"})");
  EXPECT_EQ(got[1].text, R"({"t":"connect","code":"123456789"})");
  auto answer = recv(conn.incoming);  // the server's login_ok
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->t, "login_ok");
}

TEST_F(ConnectionTest, TheReaderSkipsMalformedAndBinaryFramesWithOneWarning) {
  std::ostringstream lines;
  // The log goes to lines until log::init is called again. That call comes before any assertion,
  // so an early return cannot leave the logger writing into the destroyed stream.
  log::init(log::Options{}, std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  auto options = silent_server();
  // Only the text that is not JSON and the object without t should warn. The binary frame and the
  // ping are skipped with no warning.
  options.script.before_reply = {Frame::text("{not json"),
                                 Frame::binary(R"({"t":"binary"})"),
                                 Frame::ping(),
                                 Frame::text(R"({"t":"waiting"})"),
                                 Frame::text(R"({"no_t":1})"),
                                 Frame::text(R"({"t":"peer"})")};
  SignalingServer server(std::move(options));
  auto conn = open_to(server);
  connection_send(conn.outgoing, new_msg("login"));
  auto first = recv(conn.incoming);
  auto second = recv(conn.incoming);
  log::init(log::Options{});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->t, "waiting");
  EXPECT_EQ(second->t, "peer");
  auto text = lines.str();
  std::size_t warnings = 0;
  // ++at moves past each match, so every occurrence is counted once.
  for (std::size_t at = 0;
       (at = text.find(" WARN kavro_net: ignoring malformed signaling message: ", at)) !=
       std::string::npos;
       ++at)
    ++warnings;
  EXPECT_EQ(warnings, 2u) << text;
  EXPECT_NE(text.find("missing field `t`"), std::string::npos) << text;
}

// A record of exactly `size` bytes of JSON.
std::string record_of_size(std::size_t size) {
  // size must be at least 24, the length of head plus tail; anything smaller underflows. The
  // filler x needs no escaping, so the JSON is exactly size bytes: 30 gives six x characters.
  const std::string head = R"({"t":"big","message":")", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A frame of exactly 65536 bytes is still delivered. The next one, one byte larger, ends the
// connection, so the waiting frame after it never arrives.
TEST_F(ConnectionTest, AMessageOverTheLimitEndsTheConnectionWithOneWarning) {
  std::ostringstream lines;
  log::init(log::Options{}, std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  constexpr std::size_t limit = 64 * 1024;
  SignalingServer server(silent_server());
  auto conn = open_to(server, {.message = limit});
  ASSERT_TRUE(server.wait_for_sessions(1));
  server.send(Frame::text(record_of_size(limit)));
  server.send(Frame::text(record_of_size(limit + 1)));
  server.send(Frame::text(R"({"t":"waiting"})"));
  auto at_limit = recv(conn.incoming);
  auto after = recv(conn.incoming);
  log::init(log::Options{});
  ASSERT_TRUE(at_limit);
  // Writing the delivered record back must give the same bytes, so nothing was cut.
  EXPECT_EQ(write_msg(*at_limit), record_of_size(limit));
  EXPECT_FALSE(after) << after->t;  // the connection ended with the oversized one
  EXPECT_TRUE(server.wait_for_closed(1));
  const auto text = lines.str();
  const std::string warning =
      " WARN kavro_net: closing the signaling connection: a message of at least 65537 bytes is "
      "over the limit of 65536 bytes";
  const auto at = text.find(warning);
  EXPECT_NE(at, std::string::npos) << text;
  // No further WARN may follow the limit warning.
  EXPECT_EQ(text.find(" WARN ", at + 1), std::string::npos) << text;
}

// After the close frame, every record that arrived before it is delivered, then each later recv
// gives nullopt.
TEST_F(ConnectionTest, AClosedStreamDeliversWhatArrivedThenNoneForever) {
  auto options = silent_server();
  options.script.before_reply = {Frame::text(R"({"t":"waiting"})"),
                                 Frame::text(R"({"t":"rights"})"), Frame::close()};
  SignalingServer server(std::move(options));
  auto conn = open_to(server);
  connection_send(conn.outgoing, new_msg("login"));
  EXPECT_EQ(drain_kinds(conn.incoming), (std::vector<std::string>{"waiting", "rights"}));
  EXPECT_FALSE(recv(conn.incoming));
}

TEST_F(ConnectionTest, ReleasingTheOutgoingHalfSendsWhatIsQueuedThenCloses) {
  SignalingServer server(silent_server());
  auto conn = open_to(server);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(connection_send(conn.outgoing, record("signal", std::to_string(i))));
  // Releasing the outgoing half lets the writer flush all 100 queued records in order, after which
  // the client starts the close.
  conn.outgoing.release();
  ASSERT_TRUE(server.wait_for_closed(1));
  EXPECT_TRUE(server.closed_by_client(1));
  auto got = server.received();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(got[i].text, R"({"t":"signal","code":")" + std::to_string(i) + "\"}");
  // The close also ends the reader, so the incoming half sees its end.
  EXPECT_FALSE(recv(conn.incoming));  // the close ends the reader too
}

TEST_F(ConnectionTest, SendingFailsOnceTheWriterHasEnded) {
  SignalingServer server;
  auto conn = open_to(server);
  server.wait_for_sessions(1);
  server.close();
  // After the server closes, sends still succeed until the writer's next write fails.
  EXPECT_TRUE(recv(conn.incoming) == std::nullopt);
  // The writer learns of the end from its next failed send, then lets go.
  Result<void> sent;
  // Up to 1000 tries, 5ms apart, give the writer about five seconds to notice the end.
  for (int i = 0; i < 1000 && sent; ++i) {
    sent = connection_send(conn.outgoing, new_msg("end"));
    if (sent) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().render(), "signaling connection is closed");
}

TEST_F(ConnectionTest, ReleasingTheIncomingHalfLeavesTheWriterRunning) {
  SignalingServer server(silent_server());
  auto conn = open_to(server);
  // Releasing the incoming half makes the reader drop frames and end, but the writer keeps its own
  // queue.
  conn.incoming.release();
  server.send(Frame::text(R"({"t":"waiting"})"));  // the reader drops it and ends
  ASSERT_TRUE(connection_send(conn.outgoing, record("connect", "1")));
  ASSERT_TRUE(server.wait_for_received(1));
  EXPECT_EQ(server.received()[0].text, R"({"t":"connect","code":"1"})");
}

TEST_F(ConnectionTest, TimedReceiveReturnsARecordInTimeOrElapsed) {
  SignalingServer server(silent_server());
  auto conn = open_to(server);
  // With nothing sent, the 50ms limit passes and the receive reports Elapsed.
  auto silent = test::run_task(runtime.executor(), recv_with_timeout(conn.incoming, 50ms));
  EXPECT_TRUE(std::holds_alternative<Elapsed>(silent));
  server.send(Frame::text(R"({"t":"waiting"})"));
  auto answered = test::run_task(runtime.executor(), recv_with_timeout(conn.incoming, 1h));
  ASSERT_TRUE(std::holds_alternative<Msg>(answered));
  EXPECT_EQ(std::get<Msg>(answered).t, "waiting");
  server.close();
  // Once the server closes, a timed receive reports Ended instead of waiting out its hour.
  auto ended = test::run_task(runtime.executor(), recv_with_timeout(conn.incoming, 1h));
  EXPECT_TRUE(std::holds_alternative<Ended>(ended));
}

TEST_F(ConnectionTest, AServerThatStopsReadingNeverBlocksTheSender) {
  SignalingServer server(silent_server());
  auto conn = open_to(server);
  server.wait_for_sessions(1);
  // While the server is paused, the 400 records of 64 KiB each, about 25 MiB, sit in the unbounded
  // outgoing queue. Each send still returns at once.
  server.pause_reading();
  // Far more than the socket buffers hold: every call still returns at once.
  const std::string payload(64 * 1024, 'x');
  constexpr int count = 400;
  for (int i = 0; i < count; ++i) {
    auto m = record("signal", std::to_string(i));
    m.message = payload;
    ASSERT_TRUE(connection_send(conn.outgoing, std::move(m)));
  }
  server.resume_reading();
  // After reading resumes, all records must arrive within 60s, each in its original order.
  ASSERT_TRUE(server.wait_for_received(count, 60s));
  auto got = server.received();
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(got[i].text.starts_with(R"({"t":"signal","code":")" + std::to_string(i) + "\""));
}

TEST_F(ConnectionTest, ABurstArrivesCompleteAndInOrder) {
  SignalingServer server(silent_server());
  auto conn = open_to(server);
  server.wait_for_sessions(1);
  constexpr int count = 5000;
  for (int i = 0; i < count; ++i)
    server.send(Frame::text(R"({"t":"signal","code":")" + std::to_string(i) + "\"}"));
  // Closing right after the burst checks that all 5000 frames are delivered in order before the
  // end.
  server.close();
  int next = 0;
  while (auto m = recv(conn.incoming)) {
    ASSERT_EQ(m->code, std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, count);
}

TEST_F(ConnectionTest, SendersOnManyThreadsKeepTheirOwnOrder) {
  SignalingServer server(silent_server());
  auto conn = open_to(server);
  constexpr int threads = 4, each = 500;
  std::vector<std::thread> senders;
  // Each thread sends through its own copy of the outgoing half, with codes of the form
  // "thread:index".
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t, out = conn.outgoing] {
      for (int i = 0; i < each; ++i)
        connection_send(out, record("signal", std::to_string(t) + ":" + std::to_string(i)));
    });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(server.wait_for_received(threads * each));
  std::vector<int> next(threads, 0);
  // Only each thread's own order is checked: records from different threads may interleave.
  // next[t] holds the index expected next from thread t.
  for (const auto& r : server.received()) {
    auto m = read_msg(r.text);
    ASSERT_TRUE(m);
    auto colon = m->code->find(':');
    int t = std::stoi(m->code->substr(0, colon));
    EXPECT_EQ(std::stoi(m->code->substr(colon + 1)), next[t]++);
  }
}

}  // namespace
}  // namespace kavro::net
