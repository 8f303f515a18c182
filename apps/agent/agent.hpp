// The program-wide shared state and the operations that fill and empty its
// connection slot: the sign-in, the end of the live link, and the forwarder
// that hands every server record to the page.
//
// Agent.link holds at most one ActiveLink. A sign-in empties it first, connects
// without the lock, and stores its link only once the server has accepted.
// Two rules keep the slot honest when links overlap or die early:
//  - the sign-in holds the lock from just before it starts the forwarder until
//    the link is stored, so a forwarder whose connection ends at once finds its
//    own link in the slot and empties it (no dead link stays behind silently);
//  - a forwarder empties the slot only when the slot holds its own link (same
//    task handle), so a replaced link's forwarder never touches a newer link.
//    A link replaced by an overlapping sign-in has its forwarder aborted too.
#pragma once

#include "common/async_mutex.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "net/connection.hpp"
#include "net/msg.hpp"
#include "platform/app_handle.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::agent {

// What Agent.link holds while a technician is signed in.
struct ActiveLink {
  net::Outgoing outgoing;  // the send command queues records here
  TaskHandle forwarder;    // the forwarder owns the connection's incoming half
};

struct Agent {
  AsyncMutex<std::optional<ActiveLink>> link;  // empty: signed out
  std::atomic<bool> busy{false};               // a remote session is open; read without the lock
  // How many times a console page has started. A sign-in that began under an
  // earlier page stores no link: nobody is left to use it.
  std::atomic<std::uint64_t> page_starts{0};
};

// The technician's profile as the server's accepting answer states it.
struct SignInResult {
  std::string user;
  std::string role;
  std::vector<net::DeviceInfo> devices;
  friend bool operator==(const SignInResult&, const SignInResult&) = default;
};

inline constexpr std::chrono::seconds answer_limit{15};
inline constexpr std::string_view no_answer_text = "The server didn't answer in time.";
inline constexpr std::string_view server_closed_text = "The server closed the connection.";
inline constexpr std::string_view login_failed_text = "Login failed.";
inline constexpr std::string_view signed_out_text = "You are signed out.";
inline constexpr std::string_view server_event = "server";
// The record kind that tells the page its connection has ended.
inline constexpr std::string_view disconnected_kind = "disconnected";
inline constexpr const char* forwarder_log_target = "kavro_agent_lib::forwarder";

// Ends any live link, connects afresh with the configuration files (within
// `link.connect`), presents the user name (trimmed) and password, and waits up
// to `limit` for the server's first answer. `page` is Agent.page_starts as the
// page's call was dispatched: once another page has started, the link is not
// stored ("You are signed out."). A failure's message() is the whole text for
// the technician. Writes nothing to the log.
boost::asio::awaitable<Result<SignInResult>> sign_in(
    AppHandlePtr app, std::shared_ptr<Agent> agent, std::uint64_t page, std::string user,
    std::string password, std::chrono::steady_clock::duration limit = answer_limit,
    net::LinkLimits link = {});

// Empties Agent.link: aborts the link's forwarder (without waiting for it) and
// releases the outgoing half, which closes the WebSocket. True when there was
// a link to end.
boost::asio::awaitable<bool> end_active_link(Agent& agent);

// Emits every incoming record as the event "server", except a "disconnected"
// one (dropped with a warning); when the queue ends, emits
// {"t":"disconnected"} and empties Agent.link if it still holds the link
// whose forwarder is `self`. Aborted, it stops where it waits and emits nothing
// more.
boost::asio::awaitable<void> forward_server_messages(AppHandlePtr app, net::Incoming incoming,
                                                     std::shared_ptr<Agent> agent, TaskHandle self);

// The text without leading and trailing characters of the Unicode White_Space
// property (UTF-8).
std::string_view trim_white_space(std::string_view text);

}  // namespace kavro::agent
