// What the update server may send: bounded sizes, and transfers that go
// silent end while slow ones that keep moving do not.
#include "platform/updater/http.hpp"
#include "platform/updater/tests/updater_fixture.hpp"

#include "tests/update_server/isolated_environment.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kavro::updater {
namespace {

using namespace kavro::updater::test;
using namespace std::chrono_literals;

// Registration at static initialization lets gtest set up the isolated environment before any test
// here runs.
static auto* const isolated = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

// Far more than a refusing client lets into its socket buffers; a client
// that reads on takes all of it.
constexpr std::uint64_t flood = 64ull << 20;
// A client that stops reading lets no more than this into its buffers, so bytes_sent below it
// shows the client stopped instead of draining the 64 MiB flood.
constexpr std::uint64_t buffered_at_most = 16ull << 20;

// A release manifest of exactly `size` bytes, padded with blanks.
std::string manifest_of_size(std::size_t size) {
  // The blanks go after the opening brace, so the JSON stays valid; size must be at least the
  // length of this base text.
  std::string m = R"({"version":"0.2.0","url":"http://x/p","signature":"s"})";
  m.insert(1, size - m.size(), ' ');
  return m;
}

TEST_F(Updater, ReleaseManifestPastOneMebibyteIsRefused) {
  const std::string too_large = "the release manifest is larger than its limit of 1048576 bytes";
  struct Case {
    const char* name;
    Reply reply;
    bool refused;
  };
  // Refused: an announced length over the limit, an endless body, and an unannounced body one byte
  // over. Exactly 1 MiB passes, with or without a length.
  const Case cases[] = {
      {"announced too large", {.announced_length = (1u << 20) + 1, .filler = flood}, true},
      {"no length, endless", {.no_length = true, .filler = flood}, true},
      {"no length, one byte over",
       {.body = manifest_of_size((1u << 20) + 1), .no_length = true},
       true},
      {"exactly the limit", {.body = manifest_of_size(1u << 20)}, false},
      {"exactly the limit, no length",
       {.body = manifest_of_size(1u << 20), .no_length = true},
       false},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so finished_requests holds only this case's single request.
    UpdateServer fresh;
    fresh.set(manifest_path, c.reply);
    auto r = make_checker({.plain_http_allowed = true,
                           .endpoints = {fresh.url(manifest_path)},
                           .public_key = ours_->public_base64()},
                          {.current_version = "0.1.11"})
                 ->check();
    if (!c.refused) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().render();
      // At exactly the limit the manifest parses and offers 0.2.0, which is newer than 0.1.11.
      EXPECT_TRUE(*r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().render(), "fetching " + fresh.url(manifest_path) + ": " + too_large)
        << c.name;
    auto seen = fresh.finished_requests();
    ASSERT_EQ(seen.size(), 1u);
    // The refusal must end the read long before the flood is taken in.
    EXPECT_LT(seen[0].bytes_sent, buffered_at_most) << c.name << ": the client read on";
  }
}

// A request that names only its address gets the release manifest's limits:
// an answer up to them arrives, one past them is refused.
TEST_F(Updater, RequestWithoutLimitsGetsTheManifestLimits) {
  struct Case {
    std::size_t size;
    bool refused;
  };
  // 200 bytes, exactly 1 MiB, and 1 MiB plus one byte.
  for (auto c : {Case{200, false}, Case{1u << 20, false}, Case{(1u << 20) + 1, true}}) {
    server.set(manifest_path, {.body = manifest_of_size(c.size)});
    auto r = http_get({.url = server.url(manifest_path), .plain_http_allowed = true});
    if (c.refused) {
      ASSERT_FALSE(r) << c.size;
      // The default limit matches the manifest's 1 MiB, but the message says "the answer" instead
      // of naming the manifest.
      EXPECT_EQ(r.error().render(), "the answer is larger than its limit of 1048576 bytes");
      continue;
    }
    ASSERT_TRUE(r) << c.size << ": " << r.error().render();
    EXPECT_EQ(r->status, 200) << c.size;
    EXPECT_EQ(r->body, manifest_of_size(c.size)) << c.size;
  }
}

TEST_F(Updater, PackagePastItsLimitIsRefused) {
  auto exe = fake_setup_program(100000);
  const std::string url = server.url("/pkg/setup.exe");
  struct Case {
    const char* name;
    TransferLimits limits;
    Reply reply;
    std::string error;  // "" when the package reaches the launcher
  };
  // The first case keeps the default 1 GiB limit. The rest set package_bytes to the 100000-byte
  // program's size, or one byte less, to test the boundary without a length.
  const Case cases[] = {
      {"announced past one gibibyte",
       {},
       {.body = exe, .announced_length = (1ull << 30) + 1, .filler = flood},
       "downloading " + url + ": the package is larger than its limit of 1073741824 bytes"},
      {"no length, one byte past the limit",
       {.package_bytes = exe.size() - 1},
       {.body = exe, .no_length = true},
       "downloading " + url + ": the package is larger than its limit of 99999 bytes"},
      {"no length, endless",
       {.package_bytes = exe.size()},
       {.body = exe, .no_length = true, .filler = flood},
       "downloading " + url + ": the package is larger than its limit of 100000 bytes"},
      {"exactly the limit, no length",
       {.package_bytes = exe.size()},
       {.body = exe, .no_length = true},
       ""},
      {"exactly the limit", {.package_bytes = exe.size()}, {.body = exe}, ""},
  };
  for (const auto& c : cases) {
    offer("0.2.0", exe, "setup.exe");
    server.set("/pkg/setup.exe", c.reply);
    launcher->calls = 0;
    auto update = checker().check();
    ASSERT_TRUE(update && *update) << c.name;
    // checker is given per-case limits; the fixture's launcher counts calls and refuses them.
    auto r = checker(nullptr, c.limits).download_and_install(**update, {}, {});
    ASSERT_FALSE(r);
    if (c.error.empty()) {
      // Reaching the launcher is the passing case, and since the test launcher refuses, even that
      // ends in this error.
      EXPECT_EQ(r.error().render(), "starting the installer: refused by the test") << c.name;
      EXPECT_EQ(launcher->calls, 1) << c.name;
      continue;
    }
    EXPECT_EQ(r.error().render(), c.error) << c.name;
    EXPECT_EQ(launcher->calls, 0) << c.name;
    // A refused download leaves no package file in the packages folder.
    EXPECT_TRUE(files_in(packages.path()).empty()) << c.name;
    auto seen = server.finished_requests();
    EXPECT_LT(seen.back().bytes_sent, buffered_at_most) << c.name << ": the client read on";
  }
}

// The stall limit is short here; the cases that must not be cut last longer.
// A trickle's pauses are an eighth of the limit, so that a loaded machine's
// late wake-ups do not make one look like a stall.
TEST_F(Updater, TransferThatStallsEndsOneThatTricklesDoesNot) {
  // With a 2 s stall limit, the trickle cases send 12 pieces with 250 ms pauses, which takes
  // longer than 2 s, yet no pause comes close to the limit.
  const TransferLimits limits{.stall = 2s};
  const std::string stalled = "the transfer stalled: nothing arrived for 2 seconds";
  auto exe = fake_setup_program(100000);
  offer("0.2.0", exe, "setup.exe");
  struct Case {
    const char* name;
    bool download;  // else the check
    Reply reply;
    std::string error;  // "" when nothing is cut
  };
  // A manifest with a top-level url and a real signature of the offered program, so the check and
  // download can both get as far as the launcher.
  auto release = nlohmann::json{{"version", "0.2.0"},
                                {"url", server.url("/pkg/setup.exe")},
                                {"signature", sign_file(*ours_, work.path() / "setup.exe")}}
                     .dump();
  const Case cases[] = {
      {"check stops half-way",
       false,
       {.body = release, .stall_after = release.size() / 2},
       "fetching " + server.url(manifest_path) + ": " + stalled},
      {"check gets the head, then nothing",
       false,
       {.body = release, .stall_after = 0},
       "fetching " + server.url(manifest_path) + ": " + stalled},
      {"download stops half-way",
       true,
       {.body = exe, .stall_after = exe.size() / 2},
       "downloading " + server.url("/pkg/setup.exe") + ": " + stalled},
      {"check trickles for longer than the limit",
       false,
       {.body = release, .pieces = 12, .pause = 250ms},
       ""},
      {"download trickles for longer than the limit",
       true,
       {.body = exe, .pieces = 12, .pause = 250ms},
       ""},
  };
  for (const auto& c : cases) {
    server.set(manifest_path, {.body = release});
    server.set("/pkg/setup.exe", {.body = exe});
    // Both paths are reset to healthy replies, then the path under test gets the faulty one.
    server.set(c.download ? "/pkg/setup.exe" : manifest_path, c.reply);
    launcher->calls = 0;
    auto started = std::chrono::steady_clock::now();
    // within caps the whole run at 60 s, so a stall that is never detected fails the test instead
    // of hanging it.
    auto r = within(60s, [c = checker(nullptr, limits)]() -> Result<void> {
      auto update = c.check();
      if (!update) return update.error();
      if (!*update) return Error("no update offered");
      return c.download_and_install(**update, {}, {});
    });
    ASSERT_TRUE(r) << c.name << ": still waiting after a minute";
    ASSERT_FALSE(*r) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(r->error().render(), "starting the installer: refused by the test") << c.name;
      // Taking at least 2.5 s, past the 2 s limit, shows the trickle outlasted the stall limit
      // without being cut.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms) << c.name << ": not slow";
    } else {
      EXPECT_EQ(r->error().render(), c.error) << c.name;
      EXPECT_EQ(launcher->calls, 0) << c.name;
    }
  }
}

// The kernel's timer of this process's TCP connection from `port`, as
// /proc/net/tcp shows it: 2 is the keep-alive timer; nullopt when not found.
std::optional<int> tcp_timer_of_local_port(unsigned short port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the head
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    // The fourth field is the state, and "01" is an established connection.
    if (state != "01" || local.size() < 5) continue;  // established only
    // The local address is hex IP:port, so the port after the colon is read in base 16.
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    // The timer field is "kind:expiry"; only the kind before the colon is returned.
    return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
  }
  return std::nullopt;
}

// A peer that vanishes without a word is found by keep-alive probes; they
// are on while a transfer waits.
TEST_F(Updater, KeepAliveIsOnWhileATransferWaits) {
  // The server sends the head and then nothing, so the client waits with its connection open.
  server.set(manifest_path, {.body = "{}", .stall_after = 0});
  // The check runs in the background with a 3 s stall limit, leaving time to inspect its
  // connection before it ends.
  auto check = in_background([c = checker(nullptr, {.stall = 3s})] { return c.check(); });
  std::optional<int> timer;
  // Polls every 20 ms for up to 2 s, inside the 3 s stall limit, until the request is seen and its
  // connection shows in the table.
  for (auto until = std::chrono::steady_clock::now() + 2s;
       !timer && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto seen = server.requests();
    if (!seen.empty()) timer = tcp_timer_of_local_port(seen[0].client_port);
  }
  // Waiting for the check before asserting keeps it from outliving the test.
  EXPECT_EQ(check.wait_for(30s), std::future_status::ready) << "the check never ended";
  ASSERT_TRUE(timer) << "the client's connection was not found";
  EXPECT_EQ(*timer, 2);
}

TEST_F(Updater, ServerThatNeverAnswersEndsTheCheck) {
  Listener silent;
  // The endpoint is the listener's own port on the loopback address.
  auto url = "http://127.0.0.1:" + std::to_string(silent.port()) + manifest_path;
  auto c = make_checker(
      {.plain_http_allowed = true, .endpoints = {url}, .public_key = ours_->public_base64()},
      {.current_version = "0.1.11", .limits = {.stall = 1s}});
  ASSERT_TRUE(c);
  auto r = within(60s, [c = *c] { return c.check(); });
  ASSERT_TRUE(r) << "still waiting after a minute";
  ASSERT_FALSE(*r);
  // The check ends through the stall limit, and a one-second limit is written in the singular.
  EXPECT_EQ(r->error().render(),
            "fetching " + url + ": the transfer stalled: nothing arrived for 1 second");
}

}  // namespace
}  // namespace kavro::updater
