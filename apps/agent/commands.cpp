#include "apps/agent/commands.hpp"

#include "apps/agent/agent.hpp"
#include "apps/agent/command_answers.hpp"
#include "apps/agent/config.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "net/connection.hpp"
#include "net/msg_value.hpp"
#include "platform/shell/args.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace kavro::agent {
namespace {

namespace asio = boost::asio;

// The shell always hands its handle over; without one a command cannot run.
Result<AppHandlePtr> app_of(const shell::Call& call) {
  if (call.app) return call.app;
  return Error(call.missing_state_text("app"));
}

Result<std::shared_ptr<Agent>> agent_of(const shell::Call& call) {
  return call.state_of<Agent>("agent");
}

// Rejects the call with the error of the first input that could not be taken.
template <class T>
bool missing(shell::Call& call, const Result<T>& input) {
  if (input) return false;
  call.responder.reject(input.error().render());
  return true;
}

void get_profile(shell::Call& call) {
  auto app = app_of(call);
  if (missing(call, app)) return;
  call.responder.resolve_json(write_profile(load_profile(**app)));
}

void set_busy(shell::Call& call) {
  auto agent = agent_of(call);
  if (missing(call, agent)) return;
  auto busy = shell::bool_arg(call, "busy");
  if (missing(call, busy)) return;
  // Read by the updater without the link's lock; no ordering is needed.
  (*agent)->busy.store(*busy, std::memory_order_relaxed);
  call.responder.resolve_null();
}

// Spawned by start_login, which has checked the application handle and the
// Agent and taken the page's number.
asio::awaitable<void> login(shell::Call call, std::shared_ptr<Agent> agent, std::uint64_t page) {
  auto user = shell::string_arg(call, "user");
  if (missing(call, user)) co_return;
  auto password = shell::string_arg(call, "password");
  if (missing(call, password)) co_return;

  auto signed_in =
      co_await sign_in(call.app, std::move(agent), page, std::move(*user), std::move(*password));
  if (signed_in)
    call.responder.resolve_json(write_sign_in_result(*signed_in));
  else
    call.responder.reject(signed_in.error().message());
}

asio::awaitable<void> logout(shell::Call call) {
  auto agent = agent_of(call);
  if (missing(call, agent)) co_return;
  co_await end_active_link(**agent);
  call.responder.resolve_null();
}

// Queues the record on the live connection; the text for the page otherwise.
asio::awaitable<std::optional<std::string_view>> queue_on_link(Agent& agent, net::Msg msg) {
  auto link = co_await agent.link.lock();
  if (!*link) co_return signed_out_text;
  // The slot keeps a link whose writer has ended: the forwarder or logout empties it.
  if (!net::connection_send((*link)->outgoing, std::move(msg))) co_return connection_lost_text;
  co_return std::nullopt;
}

asio::awaitable<void> send(shell::Call call) {
  auto agent = agent_of(call);
  if (missing(call, agent)) co_return;
  auto msg = shell::arg_as(call, "msg", net::msg_from_value);
  if (missing(call, msg)) co_return;
  // Checked before the lock, so a refused kind never waits for the link.
  if (!page_may_send(msg->t)) {
    call.responder.reject(not_allowed_text(msg->t));
    co_return;
  }
  auto refused = co_await queue_on_link(**agent, std::move(*msg));
  if (refused)
    call.responder.reject(std::string(*refused));
  else
    call.responder.resolve_null();
}

// Runs a command as a task of the worker pool; the task answers the call.
void spawn_command(shell::Call& call, asio::awaitable<void> (*command)(shell::Call)) {
  auto app = app_of(call);
  if (missing(call, app)) return;
  kavro::spawn((*app)->executor(), command(std::move(call)));
}

// The page's number is taken here, on the main thread as the call is
// dispatched: a page that starts after this, even before the task first runs,
// is then one the sign-in knows to be newer than the page that asked.
void start_login(shell::Call& call) {
  auto app = app_of(call);
  if (missing(call, app)) return;
  auto agent = agent_of(call);
  if (missing(call, agent)) return;
  const auto page = (*agent)->page_starts.load();
  kavro::spawn((*app)->executor(), login(std::move(call), std::move(*agent), page));
}

}  // namespace

asio::awaitable<void> page_started(std::shared_ptr<Agent> agent) {
  agent->page_starts.fetch_add(1);
  const bool busy = agent->busy.exchange(false, std::memory_order_relaxed);
  const bool signed_in = co_await end_active_link(*agent);
  // The server ends the sessions of the connection that has just closed.
  if (signed_in || busy)
    kavro::log::get("kavro_agent")
        ->info("the console page started again{}: signed out and no session is open",
               busy ? " with sessions open" : "");
}

bool page_may_send(std::string_view kind) {
  static constexpr std::array<std::string_view, 5> allowed{"end", "cancel", "signal", "devices",
                                                           "connect"};
  for (auto k : allowed)
    if (k == kind) return true;
  return false;
}

std::string not_allowed_text(std::string_view kind) {
  return "message type " + std::string(kind) + " is not allowed";
}

bool invoke_handler(shell::Call& call) {
  const std::string_view name = call.command;
  if (name == "get_profile")
    get_profile(call);
  else if (name == "set_busy")
    set_busy(call);
  else if (name == "login")
    start_login(call);
  else if (name == "logout")
    spawn_command(call, logout);
  else if (name == "send")
    spawn_command(call, send);
  else
    return false;
  return true;
}

}  // namespace kavro::agent
