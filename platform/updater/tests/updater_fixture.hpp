// The application updater's test fixture: a scripted update server on
// loopback, two minisign keys, and a launcher that never lets the process end.
#pragma once

#include "platform/updater/updater.hpp"

#include "tests/update_server/tools.hpp"
#include "tests/update_server/update_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kavro::updater::test {

using namespace kavro::update_test;
namespace fs = std::filesystem;

constexpr const char* manifest_path = "/updates/remote/agent/latest.json";

// Counts calls and never lets the process end: an in-process test must not
// get as far as a started installer.
class RefusingLauncher final : public InstallerLauncher {
 public:
  std::atomic<int> calls{0};
  Result<void> open(const LaunchCommand&) override {
    ++calls;
    return Error("refused by the test");
  }
};

inline std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path());
  return out;
}

class Updater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    ours_ = new TestKey(make_test_key(keys_->path(), "ours"));
    other_ = new TestKey(make_test_key(keys_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete ours_;
    delete other_;
    delete keys_;
  }

  UpdaterSettings settings() const {
    return {.plain_http_allowed = true,
            .endpoints = {server.url(manifest_path)},
            .public_key = ours_->public_base64()};
  }

  Checker checker(std::shared_ptr<InstallerLauncher> launcher = nullptr,
                  TransferLimits limits = {}) {
    auto c = make_checker(settings(), {.current_version = "0.1.11",
                                       .installer_args = {"/D=/opt/Kavro Agent"},
                                       .relaunch_args = std::vector<std::string>{},
                                       .launcher = launcher ? launcher : this->launcher,
                                       .package_folder = packages.path(),
                                       .limits = limits});
    EXPECT_TRUE(c) << c.error().render();
    return std::move(*c);
  }

  // Serves `package` at /pkg/<name> with a manifest offering it as `version`;
  // signed by `key` unless a signature is given.
  void offer(const std::string& version, const std::string& package, const std::string& name,
             const TestKey* key = nullptr, bool legacy = false,
             std::optional<std::string> signature = std::nullopt) {
    offer_at(version, package, name, server.url("/pkg/" + name), key, legacy, signature);
  }

  // The same, with the manifest naming `url` as the package's address.
  void offer_at(const std::string& version, const std::string& package, const std::string& name,
                const std::string& url, const TestKey* key = nullptr, bool legacy = false,
                std::optional<std::string> signature = std::nullopt) {
    auto file = work.path() / name;
    write_file(file, package);
    if (!signature) signature = sign_file(key ? *key : *ours_, file, legacy);
    server.set("/pkg/" + name, {.body = package});
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "test release"},
        {"pub_date", "2026-01-02T03:04:05Z"},
        {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", *signature}}}}}};
    server.set(manifest_path, {.body = manifest.dump()});
  }

  Result<void> install() {
    auto update = checker().check();
    if (!update) return update.error();
    if (!*update) return Error("no update offered");
    return checker().download_and_install(**update, {}, {});
  }

  UpdateServer server;
  TempDir work;
  TempDir packages;
  std::shared_ptr<RefusingLauncher> launcher = std::make_shared<RefusingLauncher>();

  static inline TempDir* keys_;
  static inline TestKey* ours_;
  static inline TestKey* other_;
};

// A listening socket on loopback that accepts nobody: connections wait in
// its backlog, never answered. Tells whether anyone connected.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  unsigned short port() const { return port_; }
  bool connected() const {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// Runs `f` on a thread of its own, left to end by itself: a transfer that
// never ends then fails its test instead of hanging it (the thread ends when
// the server goes away).
template <class F>
auto in_background(F f) -> std::future<decltype(f())> {
  using R = decltype(f());
  auto result = std::make_shared<std::promise<R>>();
  auto future = result->get_future();
  std::thread([result, f = std::move(f)]() mutable { result->set_value(f()); }).detach();
  return future;
}

// The result of `f`, or nullopt when it has not finished within `limit`.
template <class F>
auto within(std::chrono::seconds limit, F f) -> std::optional<decltype(f())> {
  auto future = in_background(std::move(f));
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace kavro::updater::test
