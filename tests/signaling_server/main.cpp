// kavro-test-signaling-server: the test signaling server (WebSocket over TLS
// on 127.0.0.1, path /ws/agent) for end-to-end tests.
//
// Options: see `options_text` below (printed by --help).
//
// Standard output, one JSON object per line, flushed at once:
//   {"port":N}                                          first, once listening
//   {"event":"open","session":S}                        a WebSocket was accepted
//   {"event":"record","session":S,"record":{...}}       a text frame holding JSON
//   {"event":"text","session":S,"text":"..."}           a text frame that is not JSON
//   {"event":"closed","session":S,"by_client":true}     the session ended
// Sessions are numbered from 1 in the order of their upgrade.
//
// Standard input, one JSON command per line ("session" defaults to the newest):
//   {"cmd":"send","record":{...},"session":S}    send the record as one text frame
//   {"cmd":"send_text","text":"...","session":S} send any text frame (malformed JSON…)
//   {"cmd":"send_binary","text":"...","session":S}
//   {"cmd":"close","session":S}                  Close frame
//   {"cmd":"pause_reading"} / {"cmd":"resume_reading"}
//   {"cmd":"stop"}                               end (so does the end of input)
// A command that cannot be read is reported on standard error and skipped.
#include "tests/support/signaling_server.hpp"
#include "tests/support/usage.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using kavro::test::Frame;
using kavro::test::LoginReply;
using kavro::test::ServerEvent;
using kavro::test::SignalingServer;
using kavro::test::SignalingServerOptions;
using json = nlohmann::ordered_json;

// Serialises whole lines on standard output, since both main and the server's observer callback
// print through print_line.
std::mutex out_mutex;

void print_line(const json& j) {
  std::lock_guard lock(out_mutex);
  // std::endl flushes after each line, so a test reading the pipe sees every event as soon as it
  // is printed.
  std::cout << j.dump() << std::endl;
}

constexpr std::string_view options_text = R"(usage: kavro-test-signaling-server --pki DIR [options]
  --pki DIR              required: serve DIR/server.crt with DIR/server.key (as
                         kavro-test-pki writes them); clients trust DIR/ca.crt
  --port N               listen on 127.0.0.1:N; 0 (the default) picks a free port
  --user U --password P  the accepted account; without --user any login is accepted
  --role R               the role in "login_ok" (default "admin")
  --devices JSON         the `devices` array in "login_ok" (default [])
  --login MODE           ok (default): "login_ok" when the account matches, else
                         "login_error"; refuse: always "login_error"; silent: no
                         answer; close: a Close frame instead of an answer
  --message TEXT         the "login_error" message (default "Invalid user name or
                         password."); --no-message leaves the member out
  --upgrade-status N     answer the WebSocket upgrade with HTTP status N (401, 403)
  --close-after-upgrade  send a Close frame right after the upgrade
  --echo                 send every text frame after the login back
  --hosts ICE_JSON       serve fake hosts on /ws/host (protocol in
                         tests/support/host_side.hpp), list them in "login_ok"
                         and give sessions ICE_JSON as `ice_servers`
  --help                 print this text and end
)";

constexpr kavro::test::Usage usage{"kavro-test-signaling-server", options_text};

// Reads the file byte for byte. A path that cannot be opened is refused through usage with the
// path in the message.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage.refuse("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Walks argv once. Each option either sets a flag or takes the next argument through `value`, and
// a later occurrence overrides an earlier one. For example, "--message X --no-message" leaves the
// member out, while "--no-message --message X" sets it again.
SignalingServerOptions parse(int argc, char** argv) {
  SignalingServerOptions options;
  auto& script = options.script;
  std::optional<std::string> pki;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Advances i past the value it returns, so the loop's own ++i moves on to the next option. An
    // option given last, with nothing after it, is refused.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage.refuse(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (usage.is_help(arg)) {
      usage.help();
    } else if (arg == "--pki") {
      pki = value();
    } else if (arg == "--port") {
      // usage.number checks the 0..65535 range before the narrowing cast, so the cast never wraps.
      options.port = static_cast<std::uint16_t>(usage.number(arg, value(), 0, 65535));
    } else if (arg == "--user") {
      script.account.user = value();
    } else if (arg == "--password") {
      script.account.password = value();
    } else if (arg == "--role") {
      script.account.role = value();
    } else if (arg == "--devices") {
      script.account.devices_json = value();
      // The array is checked here, so a malformed --devices stops the program at start instead of
      // turning up inside a "login_ok" record.
      if (!json::accept(script.account.devices_json)) usage.refuse("--devices is not JSON");
    } else if (arg == "--login") {
      auto mode = value();
      if (mode == "ok")
        script.login = LoginReply::accept;
      else if (mode == "refuse")
        script.login = LoginReply::refuse;
      else if (mode == "silent")
        script.login = LoginReply::silent;
      else if (mode == "close")
        script.login = LoginReply::close;
      else
        usage.refuse("unknown --login mode " + mode);
    } else if (arg == "--message") {
      script.refuse_message = value();
    } else if (arg == "--no-message") {
      script.refuse_message.reset();
    } else if (arg == "--upgrade-status") {
      // 100..599 is the range of HTTP status codes.
      script.upgrade_status = usage.number(arg, value(), 100, 599);
    } else if (arg == "--close-after-upgrade") {
      script.close_after_upgrade = true;
    } else if (arg == "--echo") {
      script.echo = true;
    } else if (arg == "--hosts") {
      // Only --hosts sets host_side. Its text is checked as JSON at once, like --devices.
      options.host_side = kavro::test::HostSideOptions{.ice_servers_json = value()};
      if (!json::accept(options.host_side->ice_servers_json)) usage.refuse("--hosts is not JSON");
    } else {
      usage.refuse("unknown option " + std::string(arg));
    }
  }
  // --pki is checked after the loop, so it may appear anywhere among the options.
  if (!pki) usage.refuse("--pki is required");
  // Both files are read now, so a missing certificate or key stops the program before any server
  // is built.
  options.certificate = {read_whole(*pki + "/server.crt"), read_whole(*pki + "/server.key")};
  // Turns each server event into one line of the output protocol described above.
  options.observer = [](const ServerEvent& e) {
    json line;
    switch (e.kind) {
      case ServerEvent::Kind::open:
        line = {{"event", "open"}, {"session", e.session}};
        break;
      case ServerEvent::Kind::text: {
        // Parsing without exceptions gives a discarded value for non-JSON text. So a frame "hello"
        // is reported as a "text" event, while a frame holding {"t":1} becomes a "record" event
        // carrying the parsed object.
        auto record = json::parse(e.text, nullptr, false);
        if (record.is_discarded())
          line = {{"event", "text"}, {"session", e.session}, {"text", e.text}};
        else
          line = {{"event", "record"}, {"session", e.session}, {"record", record}};
        break;
      }
      case ServerEvent::Kind::closed:
        line = {{"event", "closed"}, {"session", e.session}, {"by_client", e.by_client}};
        break;
    }
    print_line(line);
  };
  return options;
}

// False once the server is to stop.
bool obey(SignalingServer& server, const std::string& text) {
  // Parses without throwing. Anything but an object with a string "cmd" is reported on standard
  // error and returns true, so the command loop keeps going.
  auto command = json::parse(text, nullptr, false);
  if (!command.is_object() || !command.contains("cmd") || !command["cmd"].is_string()) {
    std::cerr << "kavro-test-signaling-server: cannot read command: " << text << "\n";
    return true;
  }
  // A missing, negative or non-integer "session" leaves this empty, and it is passed on as
  // nullopt.
  std::optional<std::size_t> session;
  if (command.contains("session") && command["session"].is_number_unsigned())
    session = command["session"].get<std::size_t>();
  // send_text and send_binary without a string "text" send an empty frame rather than being
  // refused.
  auto member_text = [&] {
    return command.contains("text") && command["text"].is_string()
               ? command["text"].get<std::string>()
               : std::string();
  };
  const auto cmd = command["cmd"].get<std::string>();
  // A "send" without a "record" member falls through to the unknown-command branch.
  if (cmd == "send" && command.contains("record")) {
    server.send(Frame::text(command["record"].dump()), session);
  } else if (cmd == "send_text") {
    server.send(Frame::text(member_text()), session);
  } else if (cmd == "send_binary") {
    server.send(Frame::binary(member_text()), session);
  } else if (cmd == "close") {
    server.close(session);
  } else if (cmd == "pause_reading") {
    server.pause_reading(session);
  } else if (cmd == "resume_reading") {
    server.resume_reading(session);
  } else if (cmd == "stop") {
    return false;
  } else {
    std::cerr << "kavro-test-signaling-server: unknown command: " << text << "\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // parse runs outside the try, so option errors go through usage. Exceptions from building or
  // running the server are printed and give exit status 1.
  auto options = parse(argc, argv);
  try {
    SignalingServer server(std::move(options));
    // The port line is printed only after the server has been constructed, and port() reports the
    // actual port when 0 was asked for.
    print_line({{"port", server.port()}});
    std::string line;
    // Empty lines are skipped. The loop ends on "stop" or at the end of input, and both paths
    // reach server.stop().
    while (std::getline(std::cin, line))
      if (!line.empty() && !obey(server, line)) break;
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "kavro-test-signaling-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
