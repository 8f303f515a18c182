// The page's five commands: get_profile, login, logout, send and set_busy.
//
//   builder.invoke_handler(kavro::agent::invoke_handler);
//
// get_profile and set_busy are answered at once on the main thread; login,
// logout and send run as tasks on the worker pool and answer when they end.
// Any other name (other letter case included) is left to the shell.
#pragma once

#include "apps/agent/agent.hpp"
#include "platform/shell/commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace kavro::agent {

// Takes the call exactly when it names one of the five commands, and then
// answers it exactly once. Main thread.
bool invoke_handler(shell::Call& call);

// A console page starts loading (a reload, or the load after its renderer
// died): whatever the previous page left running ends as at Sign out, and no
// session is open any more. Runs before the new page is answered.
boost::asio::awaitable<void> page_started(std::shared_ptr<Agent> agent);

// The kinds of record the page may send; compared whole and case-sensitively.
bool page_may_send(std::string_view kind);

inline constexpr std::string_view connection_lost_text = "The connection to the server was lost.";
// "message type " + kind + " is not allowed"
std::string not_allowed_text(std::string_view kind);

}  // namespace kavro::agent
