// A signaling server for tests: WebSocket over TLS on 127.0.0.1 with a test
// PKI server certificate, scripted per test. It runs on a thread of its own;
// every session (one accepted WebSocket) gets a number from 1 on.
//
//   SignalingServer server({.script = {.account = {.user = "ann", .password = "pw"}}});
//   write agent.json with server.address() ...
//   server.wait_for_received(1);                    // the login record
//   server.send(Frame::text(R"({"t":"waiting"})"));  // to the newest session
//
// The agent path answers the first text frame of a session (the login) as the
// script says; later text frames are recorded (and echoed with `echo`).
// Other paths can be added beside it (route_session in the source).
#pragma once

#include "tests/support/host_side.hpp"
#include "tests/support/pki.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::test {

struct Frame {
  enum class Kind { text, binary, ping, close };
  Kind kind = Kind::text;
  std::string data;

  static Frame text(std::string s) { return {Kind::text, std::move(s)}; }
  static Frame binary(std::string s) { return {Kind::binary, std::move(s)}; }
  static Frame ping() { return {Kind::ping, {}}; }
  static Frame close() { return {Kind::close, {}}; }
};

// How the server answers the login.
enum class LoginReply {
  accept,  // "login_ok" when the account matches, else refused with a message
  refuse,  // "login_error" with refuse_message
  silent,  // no answer (before_reply frames are still sent)
  close,   // a Close frame
};

struct Account {
  std::string user;  // empty: any user name and password are accepted
  std::string password;
  std::string role = "admin";
  std::string devices_json = "[]";  // the `devices` member, a JSON array
};

struct SignalingScript {
  static constexpr std::chrono::milliseconds never = std::chrono::milliseconds::max();
  int upgrade_status = 0;  // non-zero: refuse the upgrade with this HTTP status
  // How long the server holds back its answer to the upgrade request (TLS
  // stands by then); `never`: it never answers.
  std::chrono::milliseconds upgrade_delay{0};
  bool close_after_upgrade = false;  // a Close frame right after the upgrade
  LoginReply login = LoginReply::accept;
  Account account;
  std::optional<std::string> refuse_message =
      "Invalid user name or password.";  // nullopt: no member
  std::vector<Frame> before_reply;       // sent when the login arrives, before the answer
  std::vector<Frame> after_reply;        // sent right after an accepting answer
  bool echo = false;                     // send every later text frame back
};

// What the server saw, in order.
struct ServerEvent {
  enum class Kind { open, text, closed };
  Kind kind;
  std::size_t session;
  std::string text;        // the frame, for Kind::text
  bool by_client = false;  // for Kind::closed: the client sent a Close frame
};

struct SignalingServerOptions {
  CertAndKey certificate;  // empty: test_pki().server
  SignalingScript script;
  std::uint16_t port = 0;  // 0: an ephemeral port
  // Called on the server's thread for every event, in order.
  std::function<void(const ServerEvent&)> observer;
  // Set: fake hosts may enrol on /ws/host (host_side.hpp) and "login_ok" lists them.
  std::optional<HostSideOptions> host_side;
};

class SignalingServer {
 public:
  explicit SignalingServer(SignalingServerOptions options = {});
  ~SignalingServer();  // stops
  SignalingServer(const SignalingServer&) = delete;
  SignalingServer& operator=(const SignalingServer&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>", as agent.json names a server

  // To a session (the newest one by default); ignored when there is none.
  void send(Frame frame, std::optional<std::size_t> session = std::nullopt);
  void close(std::optional<std::size_t> session = std::nullopt);
  // Stops taking frames off the connection, so the client's sends back up.
  void pause_reading(std::optional<std::size_t> session = std::nullopt);
  void resume_reading(std::optional<std::size_t> session = std::nullopt);

  // Every text frame received, in order, with its session.
  struct Received {
    std::size_t session;
    std::string text;
  };
  std::vector<Received> received() const;
  std::size_t sessions() const;  // upgraded sessions so far
  bool session_closed(std::size_t session) const;
  // True when the client ended the session with a Close frame.
  bool closed_by_client(std::size_t session) const;

  using Limit = std::chrono::milliseconds;
  static constexpr Limit default_limit{10000};
  bool wait_for_received(std::size_t count, Limit limit = default_limit) const;
  bool wait_for_sessions(std::size_t count, Limit limit = default_limit) const;
  bool wait_for_closed(std::size_t session, Limit limit = default_limit) const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// {"t":"login_ok","user":…,"role":…,"devices":[…]}
std::string login_ok_text(std::string_view user, std::string_view role,
                          std::string_view devices_json = "[]");
// {"t":"login_error","message":…}, or without message.
std::string login_error_text(const std::optional<std::string>& message);

}  // namespace kavro::test
