#include "apps/agent/agent.hpp"
#include "apps/agent/config.hpp"
#include "apps/agent/friendly_error.hpp"

#include <variant>

namespace kavro::agent {

namespace asio = boost::asio;

namespace {

// A failed attempt lets go of its connection, incoming half first: whatever
// the reader queued is dropped, then the writer closes the WebSocket.
Error give_up(net::Connection& conn, std::string_view text) {
  conn.incoming.release();
  conn.outgoing.release();
  return Error(std::string(text));
}

}  // namespace

asio::awaitable<Result<SignInResult>> sign_in(AppHandlePtr app, std::shared_ptr<Agent> agent,
                                              std::uint64_t page, std::string user,
                                              std::string password,
                                              std::chrono::steady_clock::duration limit,
                                              net::LinkLimits link) {
  // From here on the program is signed out, whatever the outcome.
  co_await end_active_link(*agent);

  Result<net::Connection> connected = Error();
  {
    // The settings hold the private key: they live only as long as the connect.
    auto settings = load_connection_settings(*app);
    if (!settings) co_return Error(settings.error().render());
    connected = co_await net::connect(app->executor(), *settings, "/ws/agent", link);
  }
  if (!connected) co_return Error(friendly_connection_error(connected.error()));
  auto& conn = *connected;

  auto login = net::new_msg("login");
  login.user = std::string(trim_white_space(user));
  login.password = std::move(password);
  if (auto sent = net::connection_send(conn.outgoing, std::move(login)); !sent)
    co_return give_up(conn, sent.error().message());

  // Only the first record counts, whatever its kind.
  auto first = co_await net::recv_with_timeout(conn.incoming, limit);
  if (std::holds_alternative<net::Elapsed>(first)) co_return give_up(conn, no_answer_text);
  if (std::holds_alternative<net::Ended>(first)) co_return give_up(conn, server_closed_text);
  auto& answer = std::get<net::Msg>(first);
  if (answer.t != "login_ok")
    co_return give_up(conn, answer.message ? std::string_view(*answer.message) : login_failed_text);

  SignInResult result{answer.user.value_or(""), answer.role.value_or(""),
                      answer.devices.value_or(std::vector<net::DeviceInfo>{})};

  // The lock is held from before the forwarder starts until its link is
  // stored: a connection that ends at once is then emptied by its own
  // forwarder after the store, never stored dead behind its back.
  auto slot = co_await agent->link.lock();
  // The page that asked has been replaced while the server answered; its
  // successor starts signed out (it increments the count before it takes the
  // lock to end the link, so one of the two always sees the other).
  if (agent->page_starts.load() != page) co_return give_up(conn, signed_out_text);
  auto forwarder = spawn_abortable(
      app->executor(), [app, agent, incoming = std::move(conn.incoming)](TaskHandle self) mutable {
        return forward_server_messages(std::move(app), std::move(incoming), std::move(agent),
                                       std::move(self));
      });
  if (*slot) {
    // Another sign-in stored its link meanwhile: this newer one replaces it.
    (*slot)->forwarder.abort();
    slot->reset();
  }
  slot->emplace(ActiveLink{std::move(conn.outgoing), std::move(forwarder)});
  co_return result;
}

asio::awaitable<bool> end_active_link(Agent& agent) {
  auto slot = co_await agent.link.lock();
  if (!*slot) co_return false;
  auto link = std::move(**slot);
  slot->reset();
  // Abort first so the forwarder says nothing about the close that follows;
  // releasing the outgoing half then makes the writer close the WebSocket.
  link.forwarder.abort();
  link.outgoing.release();
  co_return true;
}

}  // namespace kavro::agent
