/*
 * These tests cover how the Agent finds and reads its installation files: find_config_file's
 * search order, load_profile's configured flag, missing list and warning line,
 * load_connection_settings' set-up texts, read errors and client identity, and
 * read_agent_settings' accepted and refused JSON forms. Each case builds a fresh Install of two
 * temporary folders wrapped by a FolderApp handle, so cases cannot see each other's files. The
 * handle can drop either folder or run a hook on every configuration-folder lookup, which is how
 * the tests change files between lookups. Several tests rewrite files between two calls to show
 * that nothing is cached.
 */
#include "apps/agent/config.hpp"

#include "tests/support/temp_dir.hpp"
#include "tests/update_server/standard_log.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <functional>

namespace kavro::agent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// An application handle over two temporary folders.
class FolderApp : public AppHandle {
 public:
  std::optional<fs::path> config;
  std::optional<fs::path> executable;
  std::function<void()> on_config_lookup;  // runs at every config_dir() call

  // The hook runs before the path is returned. A test that counts calls can therefore act just
  // before a given lookup.
  std::optional<fs::path> config_dir() const override {
    if (on_config_lookup) on_config_lookup();
    return config;
  }
  std::optional<fs::path> executable_dir() const override { return executable; }
  std::string package_version() const override { return "0.0.0"; }
  // Events go nowhere; no code in these tests emits.
  bool emit(std::string_view, std::string) override { return false; }
  boost::asio::any_io_executor executor() override { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
};

// A configuration folder and an executable folder, both present.
struct Install {
  TempDir root;
  FolderApp app;
  // The configuration folder sits under a "roaming" folder, named after the identifier.
  fs::path config = root / "roaming" / "com.kavro.agent";
  fs::path exe = root / "bin";

  Install() {
    fs::create_directories(config);
    fs::create_directories(exe);
    app.config = config;
    app.executable = exe;
  }
};

// dangling_link places a symlink to a "nowhere" sibling that is never created, so the name exists
// but does not resolve to a file.
enum class Entry { none, file, folder, dangling_link };

void place(const fs::path& path, Entry entry) {
  switch (entry) {
    case Entry::none:
      break;
    case Entry::file:
      write_file(path, "content");
      break;
    case Entry::folder:
      fs::create_directories(path);
      break;
    case Entry::dangling_link:
      fs::create_symlink(path.parent_path() / "nowhere", path);
      break;
  }
}

// The configuration folder is searched first. A folder named ca.crt counts as found, while a
// dangling link is passed over. A folder the handle does not know is skipped, and when neither
// folder is known nothing is found, even with files on disk.
TEST(FindConfigFile, SearchOrder) {
  enum Where { in_config, beside_executable, nowhere };
  struct Case {
    const char* what;
    Entry config_entry;
    Entry exe_entry;
    bool config_resolves;
    bool exe_resolves;
    Where expected;
  };
  const Case cases[] = {
      {"in both folders", Entry::file, Entry::file, true, true, in_config},
      {"only in the configuration folder", Entry::file, Entry::none, true, true, in_config},
      {"only beside the executable", Entry::none, Entry::file, true, true, beside_executable},
      {"in neither", Entry::none, Entry::none, true, true, nowhere},
      {"a folder of that name counts", Entry::folder, Entry::file, true, true, in_config},
      {"a dangling link is passed over", Entry::dangling_link, Entry::file, true, true,
       beside_executable},
      {"configuration folder unresolved", Entry::file, Entry::file, false, true, beside_executable},
      {"executable folder unknown", Entry::none, Entry::file, true, false, nowhere},
      {"neither folder known", Entry::file, Entry::file, false, false, nowhere},
  };
  for (const auto& c : cases) {
    Install install;
    place(install.config / "ca.crt", c.config_entry);
    place(install.exe / "ca.crt", c.exe_entry);
    // Resetting makes the handle report the folder as unknown; the file placed there stays on
    // disk.
    if (!c.config_resolves) install.app.config.reset();
    if (!c.exe_resolves) install.app.executable.reset();
    std::optional<fs::path> expected;
    if (c.expected == in_config) expected = install.config / "ca.crt";
    if (c.expected == beside_executable) expected = install.exe / "ca.crt";
    EXPECT_EQ(find_config_file(install.app, "ca.crt"), expected) << c.what;
  }
}

// A configuration folder that does not exist is not an error. The lookup moves on to the
// executable's folder.
TEST(FindConfigFile, ConfigurationFolderThatDoesNotExist) {
  Install install;
  install.app.config = install.root / "never-created" / "com.kavro.agent";
  write_file(install.exe / "agent.json", "{}");
  EXPECT_EQ(find_config_file(install.app, "agent.json"), install.exe / "agent.json");
}

const std::string good_settings = R"({"server":"signal.example.com:8443"})";

// configured needs a non-empty server and a present ca.crt, whose content is never checked. A
// blank " " counts as a server. Members of any type are ignored, a nested "server" included. A
// duplicate server, a byte-order mark, non-JSON text or an empty file all list agent.json as
// missing with an empty server. Without ca.crt the server is still reported.
TEST(LoadProfile, Cases) {
  struct Case {
    const char* what;
    std::optional<std::string> agent_json;  // in the configuration folder
    bool ca;
    Profile expected;
  };
  const std::string server_item(missing_server_address);
  const std::string ca_item(missing_server_certificate);
  const Case cases[] = {
      {"nothing installed", std::nullopt, false, {false, "", {server_item, ca_item}}},
      {"complete", good_settings, true, {true, "signal.example.com:8443", {}}},
      {"no ca.crt", good_settings, false, {false, "signal.example.com:8443", {ca_item}}},
      {"empty server", R"({"server":""})", true, {false, "", {server_item}}},
      {"a blank is a server", R"({"server":" "})", true, {true, " ", {}}},
      {"other members of every kind",
       R"({"n":null,"b":true,"x":1.5,"server":"h","a":[1,{"k":[]}],"o":{"server":1}})",
       true,
       {true, "h", {}}},
      {"positional form", R"(["h:1"])", true, {true, "h:1", {}}},
      {"two server members", R"({"server":"a","server":"b"})", true, {false, "", {server_item}}},
      {"byte-order mark", "\xef\xbb\xbf" + good_settings, true, {false, "", {server_item}}},
      {"not JSON", "server=h", true, {false, "", {server_item}}},
      {"empty file", "", true, {false, "", {server_item}}},
  };
  for (const auto& c : cases) {
    Install install;
    if (c.agent_json) write_file(install.config / "agent.json", *c.agent_json);
    if (c.ca) write_file(install.exe / "ca.crt", "anything");
    EXPECT_EQ(load_profile(install.app), c.expected) << c.what;
  }
}

// A start without its files says on the standard log where it looked, in
// the order searched; a complete installation says nothing.
TEST(LoadProfile, MissingFilesLogTheFoldersSearched) {
  // The warning names what is missing, in the same order as the profile, and then both folders in
  // search order. The placeholders are swapped for the real paths: 8 and 5 are the lengths of
  // "{config}" and "{exe}". The line may sit anywhere in the captured text.
  struct Case {
    const char* what;
    bool agent_json, ca;
    std::string line;  // "" for no line
  };
  const Case cases[] = {
      {"nothing installed", false, false,
       "not set up (missing: server address (agent.json), server certificate (ca.crt)); "
       "configuration files are looked up in {config}, then {exe}"},
      {"no ca.crt", true, false,
       "not set up (missing: server certificate (ca.crt)); configuration files are looked up in "
       "{config}, then {exe}"},
      {"complete", true, true, ""},
  };
  for (const auto& c : cases) {
    Install install;
    if (c.agent_json) write_file(install.config / "agent.json", good_settings);
    if (c.ca) write_file(install.exe / "ca.crt", "anything");
    update_test::StandardLog log;
    load_profile(install.app);
    auto text = log.text();
    if (c.line.empty()) {
      EXPECT_EQ(text, "") << c.what;
      continue;
    }
    auto line = c.line;
    line.replace(line.find("{config}"), 8, install.config.string());
    line.replace(line.find("{exe}"), 5, install.exe.string());
    EXPECT_NE(text.find(" WARN kavro_agent_lib::config: " + line + "\n"), std::string::npos)
        << c.what << ": " << text;
  }
}

TEST(LoadProfile, FilesAreLocatedEachByItself) {
  Install install;
  write_file(install.exe / "agent.json", good_settings);
  write_file(install.config / "ca.crt", "x");
  EXPECT_EQ(load_profile(install.app), (Profile{true, "signal.example.com:8443", {}}));
}

// The agent.json folder in the configuration folder is found first and fails to read. The good
// file beside the executable is never tried.
TEST(LoadProfile, UnreadableAgentJsonHidesAGoodOne) {
  Install install;
  fs::create_directories(install.config / "agent.json");
  write_file(install.exe / "agent.json", good_settings);
  write_file(install.exe / "ca.crt", "x");
  EXPECT_EQ(load_profile(install.app), (Profile{false, "", {std::string(missing_server_address)}}));
}

// load_profile checks only that ca.crt exists, so even a folder of that name makes the
// installation configured.
TEST(LoadProfile, FolderNamedCaCrtCountsAsPresent) {
  Install install;
  write_file(install.config / "agent.json", good_settings);
  fs::create_directories(install.config / "ca.crt");
  EXPECT_TRUE(load_profile(install.app).configured);
}

// Each call looks at the disk again: adding the files, then removing ca.crt, flips the result both
// ways.
TEST(LoadProfile, NothingIsCached) {
  Install install;
  EXPECT_FALSE(load_profile(install.app).configured);
  write_file(install.config / "agent.json", good_settings);
  write_file(install.config / "ca.crt", "x");
  EXPECT_TRUE(load_profile(install.app).configured);
  fs::remove(install.config / "ca.crt");
  EXPECT_FALSE(load_profile(install.app).configured);
}

// Returns an empty string when the settings load, otherwise the rendered error text.
std::string settings_error(const FolderApp& app) {
  auto settings = load_connection_settings(app);
  return settings ? std::string() : settings.error().render();
}

// The set-up text lists the same missing items as the profile, in the same order, and wraps them
// in the reinstall advice.
TEST(LoadConnectionSettings, SetUpTexts) {
  struct Case {
    const char* what;
    bool agent_json, ca;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing installed", false, false,
       "This copy of the Agent isn't set up (missing: server address (agent.json), server "
       "certificate (ca.crt)). Reinstall it from the download page."},
      {"no agent.json", false, true,
       "This copy of the Agent isn't set up (missing: server address (agent.json)). Reinstall it "
       "from the download page."},
      {"no ca.crt", true, false,
       "This copy of the Agent isn't set up (missing: server certificate (ca.crt)). Reinstall it "
       "from the download page."},
  };
  for (const auto& c : cases) {
    Install install;
    if (c.agent_json) write_file(install.config / "agent.json", good_settings);
    if (c.ca) write_file(install.config / "ca.crt", "x");
    EXPECT_EQ(settings_error(install.app), c.expected) << c.what;
  }
}

// ca.crt is returned byte for byte. An identity needs both agent.crt and agent.key, each found by
// its own search. Either one alone gives no identity and no error.
TEST(LoadConnectionSettings, ReadsTheFilesWhole) {
  const std::string ca = "-----BEGIN CERTIFICATE-----\nTWFu\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* what;
    Entry config_crt, config_key, exe_crt, exe_key;
    bool identity;
  };
  const Case cases[] = {
      {"no client files", Entry::none, Entry::none, Entry::none, Entry::none, false},
      {"agent.crt without agent.key", Entry::file, Entry::none, Entry::none, Entry::none, false},
      {"agent.key without agent.crt", Entry::none, Entry::none, Entry::none, Entry::file, false},
      {"both beside each other", Entry::file, Entry::file, Entry::none, Entry::none, true},
      {"each in another folder", Entry::file, Entry::none, Entry::none, Entry::file, true},
  };
  for (const auto& c : cases) {
    Install install;
    write_file(install.config / "agent.json", good_settings);
    write_file(install.exe / "ca.crt", ca);
    place(install.config / "agent.crt", c.config_crt);
    place(install.config / "agent.key", c.config_key);
    place(install.exe / "agent.crt", c.exe_crt);
    place(install.exe / "agent.key", c.exe_key);
    auto settings = load_connection_settings(install.app);
    ASSERT_TRUE(settings) << c.what << ": " << settings.error().render();
    EXPECT_EQ(settings->server, "signal.example.com:8443") << c.what;
    EXPECT_EQ(settings->ca, ca) << c.what;
    EXPECT_EQ(settings->identity.has_value(), c.identity) << c.what;
    if (settings->identity) {
      EXPECT_EQ(settings->identity->cert_chain, "content") << c.what;
      EXPECT_EQ(settings->identity->private_key, "content") << c.what;
    }
  }
}

// A folder where a file is expected is found before the good file beside the executable, and
// reading it fails as "reading <name>: Is a directory". When agent.crt and agent.key are both
// folders, the agent.crt failure is the one reported.
TEST(LoadConnectionSettings, ReadErrors) {
  struct Case {
    const char* what;
    Entry ca, crt, key;
    std::string expected;
  };
  const Case cases[] = {
      {"ca.crt is a folder", Entry::folder, Entry::none, Entry::none,
       "reading ca.crt: Is a directory"},
      {"agent.key is a folder", Entry::file, Entry::file, Entry::folder,
       "reading agent.key: Is a directory"},
      {"agent.crt is read first", Entry::file, Entry::folder, Entry::folder,
       "reading agent.crt: Is a directory"},
  };
  for (const auto& c : cases) {
    Install install;
    write_file(install.config / "agent.json", good_settings);
    place(install.config / "ca.crt", c.ca);
    place(install.config / "agent.crt", c.crt);
    place(install.config / "agent.key", c.key);
    // Good files beside the executable stay hidden.
    for (const char* name : {"ca.crt", "agent.crt", "agent.key"})
      write_file(install.exe / name, "good");
    EXPECT_EQ(settings_error(install.app), c.expected) << c.what;
  }
}

// The first two configuration-folder lookups belong to the profile check, which passes. Removing
// ca.crt just before the third lookup yields "ca.crt is missing" instead of the set-up text, since
// there is no ca.crt beside the executable either.
TEST(LoadConnectionSettings, CaFileGoneAfterTheProfileWasBuilt) {
  Install install;
  write_file(install.config / "agent.json", good_settings);
  write_file(install.config / "ca.crt", "x");
  // The profile looks up agent.json and ca.crt; the file goes away just
  // before the third lookup, which is ca.crt's own.
  int lookups = 0;
  install.app.on_config_lookup = [&] {
    if (++lookups == 3) fs::remove(install.config / "ca.crt");
  };
  EXPECT_EQ(settings_error(install.app), "ca.crt is missing");
}

// Every change between the two calls shows up in the second result: server, ca and the
// now-complete identity.
TEST(LoadConnectionSettings, NothingIsCached) {
  Install install;
  write_file(install.config / "agent.json", good_settings);
  write_file(install.config / "ca.crt", "first");
  auto first = load_connection_settings(install.app);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->identity);
  write_file(install.config / "ca.crt", "second");
  write_file(install.config / "agent.crt", "crt");
  write_file(install.config / "agent.key", "key");
  write_file(install.config / "agent.json", R"({"server":"other:1"})");
  auto second = load_connection_settings(install.app);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->server, "other:1");
  EXPECT_EQ(second->ca, "second");
  ASSERT_TRUE(second->identity);
  EXPECT_EQ(second->identity->private_key, "key");
}

TEST(ReadAgentSettings, AcceptedForms) {
  const std::pair<std::string, std::string> table[] = {
      {R"({"server":"h:1"})", "h:1"},
      {" \t\r\n{\"server\":\"h\"} \t\r\n", "h"},
      {R"({"server":"a\"b\u00e9\n"})", "a\"b\xc3\xa9\n"},
      {R"({"x":{"server":2},"server":"h","y":[null,true]})", "h"},
      {R"(["h"])", "h"},
      {R"({"server":""})", ""},
      {R"({"server":"  spaced  "})", "  spaced  "},
  };
  for (const auto& [text, server] : table) {
    auto settings = read_agent_settings(text);
    ASSERT_TRUE(settings) << text << ": " << settings.error().message;
    EXPECT_EQ(settings->server, server) << text;
  }
}

// Each refusal names its cause with a line and column. A leading byte-order mark is not skipped,
// and empty input is reported at column 0.
TEST(ReadAgentSettings, RefusedForms) {
  const std::pair<std::string, std::string> table[] = {
      {R"({})", "missing field `server` at line 1 column 2"},
      {R"({"server":"a","server":"b"})", "duplicate field `server` at line 1 column 22"},
      {R"({"server":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"server":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"([])",
       "invalid length 0, expected struct AgentSettings with 1 element at line 1 column 2"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"("h")", "invalid type: string \"h\", expected struct AgentSettings at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct AgentSettings at line 1 column 4"},
      {"\xef\xbb\xbf{\"server\":\"h\"}", "expected value at line 1 column 1"},
      {R"({"server":"h"} x)", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : table) {
    auto settings = read_agent_settings(text);
    ASSERT_FALSE(settings) << text;
    EXPECT_EQ(settings.error().message, message) << text;
  }
  // A string holding a raw byte outside UTF-8 is refused; the message text is not checked here.
  EXPECT_FALSE(read_agent_settings("{\"server\":\"\xff\"}"));
}

}  // namespace
}  // namespace kavro::agent
