// A signed-out Agent on its own runtime, with configuration files that name a
// test signaling server on 127.0.0.1.
#pragma once

#include "apps/agent/agent.hpp"
#include "common/runtime.hpp"
#include "tests/support/pki.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/signaling_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace kavro::agent {

using namespace std::chrono_literals;

// Members are built in declaration order, so app can take the runtime's executor and the config
// path, both declared before it.
class LinkTest : public ::testing::Test {
 protected:
  Runtime runtime{4};
  test::TempDir config;
  std::shared_ptr<test::RecordingApp> app =
      std::make_shared<test::RecordingApp>(runtime.executor(), config.path());
  std::shared_ptr<Agent> agent = std::make_shared<Agent>();
  std::unique_ptr<test::SignalingServer> server;

  void TearDown() override {
    // Any stored link is ended while the server still exists, and the server is destroyed last.
    test::run_task(runtime.executor(), end_active_link(*agent));
    server.reset();
  }

  test::SignalingServer& start_server(test::SignalingScript script = {}) {
    test::SignalingServerOptions options;
    options.script = std::move(script);
    server = std::make_unique<test::SignalingServer>(std::move(options));
    // The server must exist first, since the configuration records its address.
    write_config(server->address());
    return *server;
  }

  void write_config(const std::string& address) {
    // agent.json names the server, and ca.crt holds the test CA that the Agent checks the server
    // against.
    test::write_file(config / "agent.json", R"({"server":")" + address + "\"}");
    test::write_file(config / "ca.crt", test::test_pki().ca_cert);
  }

  boost::asio::awaitable<Result<SignInResult>> sign_in_task(
      std::string user, std::string password,
      std::chrono::steady_clock::duration limit = answer_limit, net::LinkLimits link = {}) {
    // The page's number as the dispatcher takes it, when the call comes.
    return sign_in(app, agent, agent->page_starts.load(), std::move(user), std::move(password),
                   limit, link);
  }
  Result<SignInResult> sign_in_as(std::string user, std::string password,
                                  std::chrono::steady_clock::duration limit = answer_limit,
                                  net::LinkLimits link = {}) {
    return test::run_task(runtime.executor(),
                          sign_in_task(std::move(user), std::move(password), limit, link));
  }

  bool signed_in() {
    return test::run_task(runtime.executor(),
                          [](std::shared_ptr<Agent> a) -> boost::asio::awaitable<bool> {
                            // The slot is read under the link lock, as the other commands on the
                            // link do.
                            co_return (co_await a->link.lock())->has_value();
                          }(agent));
  }

  // What the send command does with a record: queue it on the stored link.
  Result<void> send_now(net::Msg msg) {
    return test::run_task(
        runtime.executor(),
        [](std::shared_ptr<Agent> a, net::Msg m) -> boost::asio::awaitable<Result<void>> {
          auto slot = co_await a->link.lock();
          if (!*slot) co_return Error("You are signed out.");
          co_return net::connection_send((*slot)->outgoing, std::move(m));
        }(agent, std::move(msg)));
  }

  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = 10s) {
    // Checks every 5 ms, so the default 10 s allows about 2000 tries, then checks once more so
    // that a condition met at the very end still counts.
    for (auto waited = 0ms; waited < limit; waited += 5ms) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  std::vector<std::string> event_payloads() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) {
      // Every event must be named "server"; a mismatch is reported, but the payload is still
      // collected.
      EXPECT_EQ(e.name, "server");
      out.push_back(e.payload);
    }
    return out;
  }
};

// The payload of the event sent to the page when the link ends.
inline constexpr const char* disconnected_json = R"({"t":"disconnected"})";

}  // namespace kavro::agent
