/*
 * Tests the updater task end to end against a local update server. Each fixture test starts
 * updater_task on a pool that is never destroyed, with a settable clock (`now`), a busy flag and a
 * launcher that always fails. It then polls update.log until the expected lines appear, and checks
 * the log text, the guard state file and the command line the launcher saw. The tests further down
 * cover how updater_folder chooses among XDG_CONFIG_HOME, HOME and TMPDIR, and how start_updater
 * falls back to the standard log when the folder belongs to another user. Env restores every
 * environment variable a test changes.
 */
#include "apps/shared/updater/updater_task.hpp"
#include "apps/shared/updater/guard_state.hpp"
#include "apps/shared/updater/update_log.hpp"

#include "tests/update_server/isolated_environment.hpp"
#include "tests/update_server/standard_log.hpp"
#include "tests/update_server/tools.hpp"
#include "tests/update_server/update_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <nlohmann/json.hpp>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace kavro::updater {
namespace {

using namespace kavro::update_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Handed to gtest, which takes ownership and sets it up before any test runs; the pointer is kept
// only so the registration happens during static initialisation.
static auto* const isolated = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

// The only endpoint in settings(); tests serve either a manifest or a bare status here.
constexpr const char* manifest_path = "/updates/remote/agent/latest.json";

// A worker pool that, like the program's runtime, is never destroyed: the
// task's blocking transfer may still be under way when a test ends, and it
// hands its result to this pool when it finishes (stopped by then, so nothing
// runs). Kept reachable, so the leak checker leaves it alone.
boost::asio::thread_pool& lasting_pool() {
  // Each call adds one more two-thread pool and never deletes it. Each fixture calls this once, so
  // every fixture test gets a pool of its own.
  static auto* const pools = new std::vector<boost::asio::thread_pool*>;
  return *pools->emplace_back(new boost::asio::thread_pool(2));
}

// The application handle as the updater sees it, over a worker pool of its own.
class TestApp final : public AppHandle {
 public:
  // package_version is the "running" version behind every "0.1.11" in the expected lines, and
  // executable_dir becomes the "/D=/opt/Kavro Agent" installer argument.
  explicit TestApp(boost::asio::thread_pool& pool) : pool_(pool) {}
  std::optional<fs::path> config_dir() const override { return std::nullopt; }
  std::optional<fs::path> executable_dir() const override { return "/opt/Kavro Agent"; }
  std::string package_version() const override { return "0.1.11"; }
  bool emit(std::string_view, std::string) override { return true; }
  boost::asio::any_io_executor executor() override { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool& pool_;
};

// Starts no installer; remembers the command line and the guard state on
// disk at the moment the install step reached it.
class ProbeLauncher final : public InstallerLauncher {
 public:
  explicit ProbeLauncher(fs::path state_path) : state_path_(std::move(state_path)) {}
  // Runs on the updater's blocking thread while the test thread reads, hence the mutex. It always
  // fails, so every install attempt ends in "simulated launch failure". Reading the state file
  // here captures what was saved before the install step.
  Result<void> open(const LaunchCommand& command) override {
    std::lock_guard lock(mutex_);
    line_ = command.line();
    state_at_launch_ = read_file(state_path_);
    return Error("simulated launch failure");
  }
  std::string line() const {
    std::lock_guard lock(mutex_);
    return line_;
  }
  std::string state_at_launch() const {
    std::lock_guard lock(mutex_);
    return state_at_launch_;
  }

 private:
  fs::path state_path_;
  // Mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  std::string line_;
  std::string state_at_launch_;
};

class UpdaterTask : public ::testing::Test {
 protected:
  // One signing key serves the whole suite; TearDownTestSuite deletes the key before the folder
  // that holds it.
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    key_ = new TestKey(make_test_key(keys_->path(), "release"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_;
  }

  // stop ends the pool's threads whatever the endless updater_task is doing, and join waits for
  // them. Both run before members such as server, root and now are destroyed.
  ~UpdaterTask() override {
    pool.stop();
    pool.join();
  }

  // The path handed straight to updater_task, so these tests bypass updater_folder.
  fs::path folder() const { return root.path() / "com.kavro.agent"; }
  fs::path state_path() const { return folder() / guard_state_file; }

  // A single endpoint, the test server's manifest, plus the suite key's public half, so packages
  // signed by offer() pass the checker.
  UpdaterSettings settings() const {
    return {.plain_http_allowed = true,
            .endpoints = {server.url(manifest_path)},
            .public_key = key_->public_base64()};
  }

  // The package is written to root/setup.exe because sign_file signs a file;
  // StalledDownloadIsAFailedInstall reads it back from there. The manifest then names the version,
  // the package URL on the same server, and that signature.
  void offer(const std::string& version) {
    auto package = fake_setup_program(20000);
    auto file = root.path() / "setup.exe";
    write_file(file, package);
    auto signature = sign_file(*key_, file);
    server.set("/pkg/setup.exe", {.body = package});
    server.set(manifest_path, {.body = nlohmann::json{{"version", version},
                                                      {"url", server.url("/pkg/setup.exe")},
                                                      {"signature", signature}}
                                           .dump()});
  }

  // The clock reads `now`, so each log timestamp is whatever the test last stored. relaunch_args
  // is an empty list rather than left unset, downloads go under root, and the task is spawned
  // detached because it never finishes.
  void start(UpdaterPeriods periods, TransferLimits limits = {}) {
    UpdaterOptions options{.periods = periods,
                           .clock = [this] { return now.load(); },
                           .launcher = launcher,
                           .relaunch_args = std::vector<std::string>{},
                           .package_folder = root.path(),
                           .limits = limits};
    boost::asio::co_spawn(pool, updater_task(app, folder(), busy, settings(), std::move(options)),
                          boost::asio::detached);
  }

  // Reads update.log from disk on every call, so it always sees the latest lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(folder() / update_log_file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Waits (up to a generous limit) until the log holds a line with `text`.
  bool wait_for(const std::string& text) const {
    // Re-reads the whole log every 5 ms until the text turns up or 30 s of steady time pass.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
      for (const auto& line : lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Adds the bool as 0 or 1 for each line that contains the text.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  TempDir root;
  UpdateServer server;
  // Members are initialised in declaration order: app needs pool, and launcher's state_path()
  // needs root. Reordering them would use these before they exist.
  boost::asio::thread_pool& pool = lasting_pool();
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>(pool);
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  // The starting clock; it is the "1700000000" prefix in the expected lines.
  std::atomic<std::int64_t> now{1700000000};
  std::shared_ptr<ProbeLauncher> launcher = std::make_shared<ProbeLauncher>(state_path());

  // Set in SetUpTestSuite and shared by every test of the fixture.
  static inline TempDir* keys_;
  static inline TestKey* key_;
};

// A 204 manifest means no update. With 20 ms between checks, three "up to date" lines show that
// passes repeat.
TEST_F(UpdaterTask, ChecksAtOnceAndAfterEachPass) {
  server.set(manifest_path, {.status = 204});
  start({.between_checks = 20ms});
  ASSERT_TRUE(wait_for("up to date"));
  auto first = lines();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], "1700000000\tstarted, version 0.1.11");
  EXPECT_EQ(first[1], "1700000000\tup to date (0.1.11)");
  // Waits up to 30 s for the third pass's line.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       count("up to date (0.1.11)") < 3 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(count("up to date (0.1.11)"), 3u);
  EXPECT_FALSE(fs::exists(state_path()));  // nothing to record
}

// With busy set, the pass logs "available" once and then keeps polling every 2 ms.
TEST_F(UpdaterTask, WaitsForIdleAndRecordsTheAttemptOnlyThen) {
  offer("0.2.0");
  busy->store(true);
  start({.between_checks = 1h, .idle_poll = 2ms});
  ASSERT_TRUE(wait_for("update 0.2.0 available; waiting for an idle moment"));

  // Busy for a while: many polls, no new line, nothing recorded.
  std::this_thread::sleep_for(100ms);
  // The "available" line is written before the idle loop, so polling adds no lines; the log holds
  // only "started" and "available".
  EXPECT_EQ(count("available"), 1u);
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_FALSE(fs::exists(state_path()));

  // Moving the clock ahead 100 s before going idle shows that the attempt is stamped when it
  // starts, not when the update was found.
  now = 1700000100;
  busy->store(false);
  ASSERT_TRUE(wait_for("failed"));
  auto all = lines();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1], "1700000000\tupdate 0.2.0 available; waiting for an idle moment");
  EXPECT_EQ(all[2], "1700000100\tinstalling 0.2.0 silently");
  EXPECT_EQ(all[3],
            "1700000100\tinstalling 0.2.0 failed: starting the installer: simulated launch "
            "failure; waiting a day");

  // Recorded before the download; the failure time added afterwards.
  EXPECT_EQ(launcher->state_at_launch(),
            "{\n  \"attempted_version\": \"0.2.0\",\n  \"attempted_at\": 1700000100,\n"
            "  \"failed_at\": 0\n}");
  // attempted_at and failed_at are equal because `now` does not move during the install.
  EXPECT_EQ(load_guard_state(state_path()), (GuardState{"0.2.0", 1700000100, 1700000100}));
  // The trailing "/D=..." comes from Updater::make, built from TestApp::executable_dir.
  EXPECT_TRUE(launcher->line().ends_with(" /S /UPDATE /R /ARGS /D=/opt/Kavro Agent"))
      << launcher->line();
}

// The first pass fails its install. Later passes are blocked until 1700000000 + 86400 =
// 1700086400, so there is only one install line.
TEST_F(UpdaterTask, AFailureBlocksTheNextPassesForADay) {
  offer("0.2.0");
  start({.between_checks = 10ms});
  ASSERT_TRUE(wait_for("failed"));
  ASSERT_TRUE(wait_for("a recent update failed; not trying 0.2.0 until 1700086400"));
  EXPECT_EQ(count("installing 0.2.0 silently"), 1u);
}

// A saved attempt at 0.2.0 that is not yet judged, while 0.1.11 still runs. start() judges it as
// not having taken effect, stamps failed_at with the current clock, and the first pass is then
// blocked until 1700000000 + 86400.
TEST_F(UpdaterTask, StartVerdictOnAnAttemptThatDidNotTakeEffect) {
  save_guard_state(state_path(), {"0.2.0", 1699990000, 0});
  offer("0.2.0");
  start({.between_checks = 1h});
  ASSERT_TRUE(wait_for("not trying"));
  auto all = lines();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], "1700000000\tstarted, version 0.1.11");
  EXPECT_EQ(all[1],
            "1700000000\tupdate to 0.2.0 did not take effect (still 0.1.11); waiting a day "
            "before trying again");
  EXPECT_EQ(all[2], "1700000000\ta recent update failed; not trying 0.2.0 until 1700086400");
  EXPECT_EQ(load_guard_state(state_path()), (GuardState{"0.2.0", 1699990000, 1700000000}));
}

// The attempted version equals the running one, so start() reports success before the first pass
// and saves the guard state back as empty.
TEST_F(UpdaterTask, StartVerdictOnASuccess) {
  save_guard_state(state_path(), {"0.1.11", 1699990000, 0});
  server.set(manifest_path, {.status = 204});
  start({.between_checks = 1h});
  ASSERT_TRUE(wait_for("up to date"));
  EXPECT_EQ(lines()[1], "1700000000\tupdate to 0.1.11 succeeded");
  EXPECT_EQ(read_file(state_path()).size(), 70u);
  EXPECT_EQ(load_guard_state(state_path()), GuardState{});
}

// A 404 makes the check fail. The next pass, 10 ms later, sees the 204 and reports up to date, so
// one failed check does not stop the loop.
TEST_F(UpdaterTask, FailedCheckIsLoggedAndTheTaskGoesOn) {
  server.set(manifest_path, {.status = 404});
  start({.between_checks = 10ms});
  ASSERT_TRUE(
      wait_for("update check failed: Could not fetch a valid release JSON from the remote"));
  server.set(manifest_path, {.status = 204});
  ASSERT_TRUE(wait_for("up to date (0.1.11)"));
}

// A download that stops half-way ends its pass as a failed install, and the
// task goes on to the next pass.
TEST_F(UpdaterTask, StalledDownloadIsAFailedInstall) {
  offer("0.2.0");
  auto package = read_file(root.path() / "setup.exe");
  // The server stops sending halfway, and the 1 s stall limit turns that into a download error.
  // Waiting for the next pass's "not trying" line shows that the task went on.
  server.set("/pkg/setup.exe", {.body = package, .stall_after = package.size() / 2});
  start({.between_checks = 10ms}, {.stall = 1s});
  ASSERT_TRUE(wait_for("not trying 0.2.0"));
  auto all = lines();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[2], "1700000000\tinstalling 0.2.0 silently");
  EXPECT_EQ(all[3], "1700000000\tinstalling 0.2.0 failed: downloading " +
                        server.url("/pkg/setup.exe") +
                        ": the transfer stalled: nothing arrived for 1 second; waiting a day");
  EXPECT_EQ(load_guard_state(state_path()), (GuardState{"0.2.0", 1700000000, 1700000000}));
}

// The broken public key makes make_checker fail, so the pass ends at once. Only a clock is given,
// so the default periods apply: the next pass is 21600 s away, and the log holds exactly two
// lines, both stamped 5.
TEST_F(UpdaterTask, CheckerThatCannotBeMadeIsLogged) {
  auto bad = settings();
  bad.public_key = "broken";
  auto other = root.path() / "other";
  boost::asio::co_spawn(
      pool, updater_task(app, other, busy, bad, {.clock = [] { return std::int64_t{5}; }}),
      boost::asio::detached);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       read_file(other / update_log_file).find("update check failed: ") == std::string::npos &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(read_file(other / update_log_file),
            "5\tstarted, version 0.1.11\n5\tupdate check failed: invalid minisign public key: the "
            "key is not base64 text\n");
}

// Sets environment variables for one test and restores them afterwards.
class Env {
 public:
  // Only the first value seen for each name is saved, so setting the same name twice still
  // restores the value from before the test. nullopt unsets the variable.
  void set(const char* name, std::optional<fs::path> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // Puts back every saved value, unsetting each name that had none.
  ~Env() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Three cases in turn: XDG_CONFIG_HOME set; only HOME set, giving HOME/.config; neither set,
// giving the TMPDIR fallback. The fallback folder is created with owner-only permissions.
TEST(UpdaterFolder, RoamingDataElseTemporaryFolder) {
  TempDir root;
  Env env;
  env.set("XDG_CONFIG_HOME", root.path() / "config");
  EXPECT_EQ(updater_folder().value(), root.path() / "config" / "com.kavro.agent");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", root.path() / "home");
  EXPECT_EQ(updater_folder().value(), root.path() / "home" / ".config" / "com.kavro.agent");
  env.set("HOME", std::nullopt);
  fs::create_directory(root.path() / "tmp");
  env.set("TMPDIR", root.path() / "tmp");
  auto folder = updater_folder();
  ASSERT_TRUE(folder) << folder.error().render();
  EXPECT_EQ(*folder, root.path() / "tmp" / "com.kavro.agent");
  EXPECT_EQ(fs::status(*folder).permissions(), fs::perms::owner_all);
}

// Another user made the fallback folder first (tests run as root, so the
// other user is made with chown): nothing of the updater's goes in there,
// and the standard log says why once.
TEST(StartUpdater, UntrustedFallbackFolderKeepsLinesOnTheStandardLog) {
  // With XDG_CONFIG_HOME and HOME unset and TMPDIR pointing at root, updater_folder falls back to
  // root/com.kavro.agent. That folder is made first and handed to another user id.
  TempDir root;
  UpdateServer server;
  server.set(manifest_path, {.status = 204});
  Env env;
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  env.set("TMPDIR", root.path());
  auto folder = root.path() / "com.kavro.agent";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  StandardLog log;
  boost::asio::thread_pool pool(2);
  start_updater(std::make_shared<TestApp>(pool), std::make_shared<std::atomic<bool>>(false),
                {.plain_http_allowed = true,
                 .endpoints = {server.url(manifest_path)},
                 .public_key = make_test_key(root.path(), "k").public_base64()},
                {.periods = {.between_checks = 1h}});
  for (auto until = std::chrono::steady_clock::now() + 30s;
       log.text().find("updater: up to date (0.1.11)") == std::string::npos &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  // The pool is stopped before the log is read, so no further updater lines arrive during the
  // checks.
  pool.stop();
  pool.join();
  auto text = log.text();
  EXPECT_NE(text.find("updater: started, version 0.1.11"), std::string::npos) << text;
  EXPECT_NE(text.find("updater: up to date (0.1.11)"), std::string::npos) << text;
  const std::string warning = "updater: not using " + folder.string() +
                              ": it belongs to another user; keeping no update.log or "
                              "update-state.json, updater lines go to the standard log only";
  auto at = text.find(warning);
  EXPECT_NE(at, std::string::npos) << text;
  // Searching again from just past the first match proves the warning was written once.
  EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << "said more than once";
  // Neither update.log nor the guard state was written into the other user's folder.
  EXPECT_TRUE(fs::is_empty(folder));
}

// XDG_CONFIG_HOME points at root, so start_updater writes its log to root/com.kavro.agent.
TEST(StartUpdater, RunsTheTaskInTheUpdaterFolder) {
  TempDir root;
  UpdateServer server;
  server.set(manifest_path, {.status = 204});
  Env env;
  env.set("XDG_CONFIG_HOME", root.path());
  boost::asio::thread_pool pool(2);
  auto busy = std::make_shared<std::atomic<bool>>(false);
  start_updater(std::make_shared<TestApp>(pool), busy,
                {.plain_http_allowed = true,
                 .endpoints = {server.url(manifest_path)},
                 .public_key = make_test_key(root.path(), "k").public_base64()},
                {.periods = {.between_checks = 1h}});
  auto log = root.path() / "com.kavro.agent" / update_log_file;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       read_file(log).find("up to date") == std::string::npos &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(read_file(log).find("\tup to date (0.1.11)\n"), std::string::npos) << read_file(log);
  pool.stop();
  pool.join();
}

}  // namespace
}  // namespace kavro::updater
