// The host side of the test signaling server: fake hosts enrol over their own
// WebSocket and the broker pairs them with technicians' sessions. It is pure
// bookkeeping: every call returns the frames to send, each addressed to a
// server session number, so it can be tested without sockets.
//
// Host protocol (path /ws/host, WebSocket over TLS like /ws/agent):
//   enrolment by the query of the upgrade request:
//     /ws/host?id=ID&name=NAME[&code=123456789]
//   id: the device id listed in "login_ok"/"devices" and taken by
//   {"t":"connect","device_id":ID}; name: its display name; code: the 9-digit
//   code taken by {"t":"connect","code":...}. Every request is accepted at
//   once (the host's user always allows), one session per host at a time.
//   server to host:
//     {"t":"session_start","session_id":S,"rights":[...],"unattended":B,"peer":{"name":TECH}}
//     {"t":"signal","session_id":S,"data":...}     what the technician's page sent
//     {"t":"end","session_id":S,"reason":"..."}     the technician ended it or left
//   host to server:
//     {"t":"signal","data":...}   relayed to the technician (any session_id is
//                                 replaced by the host's current session)
//     {"t":"end","reason":R}      ends the current session; R (default
//                                 "ended_by_host") goes to the technician
//   Closing the host's WebSocket ends its session with "host_disconnected".
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::test {

struct HostSideOptions {
  std::string ice_servers_json = "[]";  // `ice_servers` of "session_start"
  std::vector<std::string> rights = {"control", "clipboard", "files"};
};

struct Outgoing {
  std::size_t session;  // server session number
  std::string text;
};

class HostBroker {
 public:
  explicit HostBroker(HostSideOptions options = {});

  // A host's WebSocket was accepted with this request target. Returns false
  // (and enrols nothing) when the target names no id.
  bool host_opened(std::size_t session, std::string_view target);
  std::vector<Outgoing> host_text(std::size_t session, std::string_view text);
  std::vector<Outgoing> host_closed(std::size_t session);

  // A technician signed in as `user`.
  void agent_signed_in(std::size_t session, std::string user);
  std::vector<Outgoing> agent_text(std::size_t session, std::string_view text);
  std::vector<Outgoing> agent_closed(std::size_t session);

  // The enrolled hosts as a `devices` JSON array, in enrolment order.
  std::string devices_json() const;

 private:
  struct Host {
    std::string id, name, code;
    std::optional<std::string> session_id;  // the live session, if any
  };
  struct Live {
    std::size_t agent;
    std::size_t host;
  };

  std::vector<Outgoing> connect(std::size_t agent, Host& host, std::size_t host_session,
                                bool unattended);
  std::vector<Outgoing> end(const std::string& session_id, std::string_view reason, bool to_agent,
                            bool to_host);

  HostSideOptions options_;
  std::map<std::size_t, Host> hosts_;  // by server session number
  std::vector<std::size_t> order_;     // enrolment order
  std::map<std::size_t, std::string> users_;
  std::map<std::string, Live> live_;  // by session id
  std::size_t next_id_ = 1;
};

// The value of `key` in the query of a request target, percent-decoded.
std::optional<std::string> query_value(std::string_view target, std::string_view key);

}  // namespace kavro::test
