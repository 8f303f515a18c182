/*
 * Tests for the application updater's Checker, run against the fixture's loopback update server
 * with its two keys and its launcher that refuses and counts calls. Most tests are tables: each
 * case rewrites the server's replies, builds a fresh checker for running version 0.1.11, and
 * compares the result or the exact error text. The install tests also check that the refusing
 * launcher was never reached and that the package folder stayed empty, so nothing unverified is
 * written or started. A real, process-ending install is observed only through a child probe
 * program, since download_and_install ends the process that calls it.
 */
#include "platform/updater/tests/updater_fixture.hpp"

#include "tests/update_server/isolated_environment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

namespace kavro::updater {
namespace {

using namespace kavro::updater::test;

// gtest takes ownership of the environment, and registering it during static initialisation puts
// it in place before any test of this binary runs.
static auto* const isolated = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

// Against running version 0.1.11: 204 means up to date; 404 and 500 are not success, and with one
// endpoint the remembered fetch failure is returned; "0.1.11+b7" equals the running version
// because build metadata is ignored; "0.1.11-rc.1" ranks below 0.1.11; "0.1.12-beta.1" ranks above
// it; 203 counts as success.
TEST_F(Updater, CheckReadsTheEndpointsAnswer) {
  const std::string fetch_failed = "Could not fetch a valid release JSON from the remote";
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> offered;  // version offered, if any
    // Unlike the other optionals here, an empty string accepts any error text, while a set text
    // must match the rendered error exactly.
    std::optional<std::string> error;    // "" for any description
  };
  // The url and signature are placeholders: check only passes them through, and the signature is
  // decoded only in download_and_install.
  auto manifest = [](const char* version) {
    return nlohmann::json{
        {"version", version},
        {"platforms", {{"windows-x86_64", {{"url", "http://x/p"}, {"signature", "s"}}}}}}
        .dump();
  };
  const Case cases[] = {
      {"no content", {.status = 204}, std::nullopt, std::nullopt},
      {"not found", {.status = 404}, std::nullopt, fetch_failed},
      {"server error", {.status = 500, .body = manifest("9.0.0")}, std::nullopt, fetch_failed},
      {"bad json", {.body = "{\"version\": "}, std::nullopt, ""},
      {"html", {.body = "<html></html>"}, std::nullopt, ""},
      {"missing platform",
       {.body = R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})"},
       std::nullopt,
       "None of the fallback platforms `[\"windows-x86_64\"]` were found in the response "
       "`platforms` object"},
      {"lower", {.body = manifest("0.1.9")}, std::nullopt, std::nullopt},
      {"equal", {.body = manifest("0.1.11")}, std::nullopt, std::nullopt},
      {"equal with build", {.body = manifest("0.1.11+b7")}, std::nullopt, std::nullopt},
      {"release candidate of the running version",
       {.body = manifest("0.1.11-rc.1")},
       std::nullopt,
       std::nullopt},
      {"higher", {.body = manifest("0.2.0")}, "0.2.0", std::nullopt},
      {"higher pre-release", {.body = manifest("0.1.12-beta.1")}, "0.1.12-beta.1", std::nullopt},
      {"accepted with other success status",
       {.status = 203, .body = manifest("1.0.0")},
       "1.0.0",
       std::nullopt},
  };
  for (const auto& c : cases) {
    server.set(manifest_path, c.reply);
    // A fresh checker each time, so one case's reply cannot carry over into the next.
    auto r = checker().check();
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      if (!c.error->empty()) {
        EXPECT_EQ(r.error().render(), *c.error) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().render();
    ASSERT_EQ(r->has_value(), c.offered.has_value()) << c.name;
    if (c.offered) {
      EXPECT_EQ((*r)->version, *c.offered) << c.name;
      // current_version is copied from the checker's options, not taken from the manifest.
      EXPECT_EQ((*r)->current_version, "0.1.11");
      EXPECT_EQ((*r)->download_url, "http://x/p");
      EXPECT_EQ((*r)->signature, "s");
    }
  }
}

// install builds two checkers, and the download succeeds before the launcher refuses, so exactly
// two requests reach the server: the manifest, then the package.
TEST_F(Updater, RequestsCarryOurHeaders) {
  offer("0.2.0", fake_setup_program(), "setup.exe");
  ASSERT_FALSE(install());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, manifest_path);
  EXPECT_EQ(seen[0].accept, "application/json");
  // The user agent is built from the running version given to make_checker.
  EXPECT_EQ(seen[0].user_agent, "kavro-agent-updater/0.1.11");
  EXPECT_EQ(seen[1].target, "/pkg/setup.exe");
  EXPECT_EQ(seen[1].accept, "application/octet-stream");
  EXPECT_EQ(seen[1].user_agent, "kavro-agent-updater/0.1.11");
}

// Redirects are followed to http and https only: a file or FTP address
// would read what the answer points at instead of what the server sent.
TEST_F(Updater, FollowsRedirectsOverHttpOnly) {
  auto local = work.path() / "latest.json";
  write_file(local, R"({"version":"9.0.0","url":"http://x/p","signature":"s"})");
  Listener ftp;
  struct Case {
    const char* name;
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {"same server", "/moved.json", true},
      {"file", "file://" + local.string(), false},
      {"ftp", "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/latest.json", false},
  };
  // A followed same-server redirect lands on 204, so check succeeds with no update.
  server.set("/moved.json", {.status = 204});
  for (const auto& c : cases) {
    server.set(manifest_path, {.status = 302, .headers = {{"Location", c.location}}});
    auto r = checker().check();
    if (c.followed) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().render();
      EXPECT_FALSE(*r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The case name is also the scheme's word, so it must appear in the rendered error.
      EXPECT_NE(r.error().render().find(c.name), std::string::npos) << r.error().render();
    }
  }
  // The listener accepts nobody, so a pending connection would mean an ftp redirect had been
  // attempted at all.
  EXPECT_FALSE(ftp.connected());
}

// The first endpoint answers 503, which is not success, so check moves on; the second answers 204
// and ends the loop, giving two requests in all.
TEST_F(Updater, TriesTheEndpointsInOrder) {
  server.set("/down.json", {.status = 503});
  server.set(manifest_path, {.status = 204});
  auto s = settings();
  s.endpoints.insert(s.endpoints.begin(), server.url("/down.json"));
  auto c = make_checker(s, {.current_version = "0.1.11"});
  ASSERT_TRUE(c);
  auto r = c->check();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(server.requests().size(), 2u);
}

// Through a proxy the request line carries the absolute URL, so the server's reply is keyed on the
// full far address.
TEST_F(Updater, GoesThroughTheProxyOfTheEnvironment) {
  // The test server stands in as the proxy; the update host does not exist.
  const std::string far = "http://updates.kavro.example/updates/remote/agent/latest.json";
  server.set(far, {.status = 204});
  ::setenv("http_proxy", server.url("").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto s = settings();
  s.endpoints = {far};
  auto c = make_checker(s, {.current_version = "0.1.11"});
  auto r = c->check();
  ::unsetenv("http_proxy");
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, far);
}

// Each case breaks one rule that make_checker enforces: the fixture's http endpoint with plain
// HTTP refused, an empty endpoint list, a key that does not decode, and "0.1", which is not a
// three-part semantic version.
TEST_F(Updater, MakingACheckerChecksTheSettings) {
  struct Case {
    const char* name;
    UpdaterSettings settings;
    std::string version;
  };
  auto good = settings();
  auto plain_refused = good;
  plain_refused.plain_http_allowed = false;
  auto no_endpoint = good;
  no_endpoint.endpoints.clear();
  auto bad_key = good;
  bad_key.public_key = "not a key";
  const Case cases[] = {
      {"plain http not allowed", plain_refused, "0.1.11"},
      {"no endpoint", no_endpoint, "0.1.11"},
      {"bad key", bad_key, "0.1.11"},
      {"running version not semantic", good, "0.1"},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(make_checker(c.settings, {.current_version = c.version})) << c.name;
  EXPECT_TRUE(make_checker(good, {.current_version = "0.1.11"}));
}

// The inner server is destroyed when its block ends, so its port no longer answers, and the
// transport error is returned with "fetching <endpoint>" in front.
TEST_F(Updater, UnreachableEndpointIsAnError) {
  auto s = settings();
  {
    UpdateServer gone;
    s.endpoints = {gone.url(manifest_path)};
  }
  auto r = make_checker(s, {.current_version = "0.1.11"})->check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render().rfind("fetching http://127.0.0.1:", 0), 0u) << r.error().render();
}

// With 300000 bytes, the chunks passed to on_chunk must add up to the whole package, the total
// reported must equal its length, and on_finished must run exactly once before the launcher is
// reached.
TEST_F(Updater, ReportsProgressOfTheDownload) {
  auto package = fake_setup_program(300000);
  offer("0.2.0", package, "setup.exe");
  auto update = checker().check();
  ASSERT_TRUE(update && *update);
  std::size_t received = 0;
  std::optional<std::uint64_t> total;
  int finished = 0;
  auto r = checker().download_and_install(
      **update,
      [&](std::size_t n, std::optional<std::uint64_t> t) {
        received += n;
        total = t;
      },
      [&] { ++finished; });
  // Verification passed, so the only failure left is the launcher's refusal, counted once.
  EXPECT_FALSE(r);  // the test's launcher refuses
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(total, package.size());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(launcher->calls, 1);
}

// Every case ends the install step before anything is written or started.
TEST_F(Updater, NothingUnverifiedIsWrittenOrStarted) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The ellipsis is three bytes in UTF-8, which is why three bytes are cut off before the prefix
    // comparison.
    std::string error;  // exact, or a prefix ending in "…"
  };
  auto exe = fake_setup_program(50000);
  Listener ftp;
  const Case cases[] = {
      {"tampered package",
       [&] {
         offer("0.2.0", exe, "setup.exe");
         auto tampered = exe;
         // One bit flipped after signing, so the download completes but verification fails.
         tampered[40000] ^= 1;
         server.set("/pkg/setup.exe", {.body = tampered});
       },
       "signature verification failed: the package does not match its signature"},
      {"signed by another key", [&] { offer("0.2.0", exe, "setup.exe", other_); },
       "the signature was made with a different key than the configured public key"},
      {"signature not base64", [&] { offer("0.2.0", exe, "setup.exe", nullptr, false, "%%%"); },
       "invalid minisign signature: the signature is not base64 text"},
      {"empty signature", [&] { offer("0.2.0", exe, "setup.exe", nullptr, false, ""); },
       "invalid minisign signature: expected four lines with two comments"},
      {"download not found",
       [&] {
         offer("0.2.0", exe, "setup.exe");
         server.set("/pkg/setup.exe", {.status = 404});
       },
       "Download request failed with status: 404 Not Found"},
      {"truncated download",
       [&] {
         offer("0.2.0", exe, "setup.exe");
         // The server stops after 20000 of the 50000 bytes, so the transfer itself fails and the
         // error carries the download context.
         server.set("/pkg/setup.exe", {.body = exe, .cut_after = 20000});
       },
       "downloading …"},
      {"zip without an installer",
       [&] {
         // Properly signed, so the failure comes from unpacking, after verification has passed.
         offer("0.2.0", make_zip({{"notes.txt", "hello"}}), "package.zip");
       },
       "binary for the current target not found in the archive"},
      {"not an installer", [&] { offer("0.2.0", "#!/bin/sh\necho hi\n", "setup.sh"); },
       "invalid updater binary format"},
      // Signed and well formed, but not to be fetched from there.
      {"package at a file URL",
       [&] {
         // The signature is valid; the package is refused only because of the URL's scheme.
         offer_at("0.2.0", exe, "setup.exe", "file://" + (work.path() / "setup.exe").string());
       },
       "downloading file://…"},
      {"package at an ftp URL",
       [&] {
         offer_at("0.2.0", exe, "setup.exe",
                  "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/setup.exe");
       },
       "downloading ftp://…"},
  };
  // Cases share the server and folders; each arrange overwrites the manifest and package routes,
  // and the launcher's count must stay zero across all of them.
  for (const auto& c : cases) {
    c.arrange();
    auto r = install();
    ASSERT_FALSE(r) << c.name;
    auto text = r.error().render();
    if (c.error.ends_with("…"))
      EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << c.name << ": " << text;
    else
      EXPECT_EQ(text, c.error) << c.name;
    EXPECT_EQ(launcher->calls, 0) << c.name;
    EXPECT_TRUE(files_in(packages.path()).empty()) << c.name;
  }
  EXPECT_FALSE(ftp.connected());
}

// The system launcher of this build refuses, after the package file has been written; the checker
// removes that file again.
TEST_F(Updater, ThisBuildReportsItCannotStartTheInstaller) {
  offer("0.2.0", fake_setup_program(), "setup.exe");
  auto update = checker().check();
  ASSERT_TRUE(update && *update);
  auto r = checker(system_launcher()).download_and_install(**update, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "starting the installer: this Linux build cannot start Windows installers");
  EXPECT_TRUE(files_in(packages.path()).empty());  // the written package is removed again
}

// In a child process: the installer is started and the process ends with 0.
struct ProbeResult {
  int status;
  std::string record;
};

// Runs the probe program as a child with the endpoint, key, package folder and record path, and
// returns its exit status along with what it wrote to the record.
ProbeResult run_probe(const std::string& endpoint, const std::string& key, const fs::path& folder,
                      const fs::path& record) {
  int status = run_program({KAVRO_INSTALL_PROBE, endpoint, key, folder.string(), record.string()});
  return {status, read_file(record)};
}

// Every case must leave exactly one file in the folder, readable only by its owner (mode 0600),
// holding the installer's bytes; the zip case also shows that a "../" entry name does not escape
// the folder.
TEST_F(Updater, StartsTheVerifiedInstallerAndEnds) {
  struct Case {
    const char* name;
    std::string package;
    std::string file_name;
    bool legacy;
    std::string installer;  // the bytes that must be started
    PackageKind kind;
  };
  auto exe = fake_setup_program(200000);
  auto msi = fake_windows_installer(120000);
  const Case cases[] = {
      {"setup program", exe, "setup.exe", false, exe, PackageKind::setup_program},
      {"legacy signature", exe, "setup.exe", true, exe, PackageKind::setup_program},
      {"windows installer", msi, "setup.msi", false, msi, PackageKind::windows_installer},
      {"zip with ../ entry", make_zip({{"../../../evil.exe", exe}}), "package.zip", false, exe,
       PackageKind::setup_program},
  };
  for (const auto& c : cases) {
    TempDir folder;
    offer("0.2.0", c.package, c.file_name, nullptr, c.legacy);
    auto result = run_probe(server.url(manifest_path), ours_->public_base64(), folder.path(),
                            work.path() / "record.txt");
    ASSERT_EQ(result.status, 0) << c.name << ": " << result.record;

    auto files = files_in(folder.path());
    ASSERT_EQ(files.size(), 1u) << c.name;
    const auto& file = files[0];
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(read_file(file), c.installer) << c.name;
    // Entry names are never paths: nothing was written anywhere else.
    for (const auto& e : fs::recursive_directory_iterator(fs::temp_directory_path()))
      EXPECT_NE(e.path().filename(), "evil.exe") << e.path();

    // A setup program is started directly with /S /UPDATE /R /ARGS and then the installer
    // arguments; an msi goes through msiexec /i with the quoted path, /quiet /promptrestart, the
    // installer arguments, and the relaunch properties.
    std::string expected = c.kind == PackageKind::setup_program
                               ? "file=" + file.string() + "\nline=" + file.string() +
                                     " /S /UPDATE /R /ARGS /D=/opt/Kavro Agent\n"
                               : "file=msiexec.exe\nline=msiexec.exe /i \"" + file.string() +
                                     "\" /quiet /promptrestart /D=/opt/Kavro Agent "
                                     "AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"\n";
    EXPECT_EQ(result.record, expected) << c.name;
  }
}

// A package signed by the other key makes the probe exit with status 5, record the error with
// "install: " in front, and leave the folder empty.
TEST_F(Updater, ProbeReportsFailuresWithoutEnding) {
  offer("0.2.0", fake_setup_program(), "setup.exe", other_);
  TempDir folder;
  auto result = run_probe(server.url(manifest_path), ours_->public_base64(), folder.path(),
                          work.path() / "record.txt");
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(
      result.record,
      "install: the signature was made with a different key than the configured public key\n");
  EXPECT_TRUE(files_in(folder.path()).empty());
}

}  // namespace
}  // namespace kavro::updater
