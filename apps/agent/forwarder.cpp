#include "apps/agent/agent.hpp"

namespace kavro::agent {

boost::asio::awaitable<void> forward_server_messages(AppHandlePtr app, net::Incoming incoming,
                                                     std::shared_ptr<Agent> agent,
                                                     TaskHandle self) {
  while (auto msg = co_await net::connection_recv(incoming)) {
    if (self.abort_requested()) co_return;
    app->emit(server_event, net::write_msg(*msg));  // a failed emit loses the record
  }
  if (self.abort_requested()) co_return;
  app->emit(server_event, net::write_msg(net::new_msg("disconnected")));

  auto slot = co_await agent->link.lock();
  // Only our own link: a newer one stored by another sign-in stays.
  if (*slot && (*slot)->forwarder == self) slot->reset();
}

}  // namespace kavro::agent
