#include "apps/agent/agent.hpp"
#include "common/log.hpp"

namespace kavro::agent {

boost::asio::awaitable<void> forward_server_messages(AppHandlePtr app, net::Incoming incoming,
                                                     std::shared_ptr<Agent> agent,
                                                     TaskHandle self) {
  static const auto logger = log::get(forwarder_log_target);
  while (auto msg = co_await net::connection_recv(incoming)) {
    if (self.abort_requested()) co_return;
    // The page takes this kind for the end of the connection, which only the
    // end of the queue below may announce: passed on, it would close the
    // page's sessions while the program stays signed in.
    if (msg->t == disconnected_kind) {
      logger->warn("ignoring a \"{}\" record from the server: the connection is still open",
                   disconnected_kind);
      continue;
    }
    app->emit(server_event, net::write_msg(*msg));  // a failed emit loses the record
  }
  if (self.abort_requested()) co_return;
  app->emit(server_event, net::write_msg(net::new_msg(disconnected_kind)));

  auto slot = co_await agent->link.lock();
  // Only our own link: a newer one stored by another sign-in stays.
  if (*slot && (*slot)->forwarder == self) slot->reset();
}

}  // namespace kavro::agent
