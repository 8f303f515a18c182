#include "net/link_tasks.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <string>
#include <string_view>

namespace kavro::net {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> writer_task(std::shared_ptr<WsLink> link, Receiver<Msg> outgoing) {
  std::string text;
  while (auto msg = co_await outgoing.receive()) {
    text.clear();
    write_msg(*msg, text);
    auto [ec, written] = co_await link->ws.async_write(asio::buffer(text), use_tuple);
    if (ec) break;  // the record is lost; nothing is reported
  }
  // Refuse further records before the close, which may take a while.
  outgoing.release();
  co_await link->ws.async_close(websocket::close_code::normal, use_tuple);
}

asio::awaitable<void> reader_task(std::shared_ptr<WsLink> link, Sender<Msg> incoming) {
  static const auto logger = log::get("kavro_net");
  boost::beast::flat_buffer buffer;
  for (;;) {
    // Pings are answered, and pongs and Close frames consumed, by the stream itself.
    auto [ec, size] = co_await link->ws.async_read(buffer, use_tuple);
    if (ec) break;  // end of stream, Close frame or read error
    if (link->ws.got_text()) {
      auto data = buffer.cdata();
      auto msg = read_msg(std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (!msg) {
        logger->warn("ignoring malformed signaling message: {}", msg.error().message);
      } else if (!incoming.send(std::move(*msg))) {
        break;  // nobody takes records any more
      }
    }
    buffer.consume(buffer.size());
  }
}

void start_link_tasks(const std::shared_ptr<WsLink>& link, Receiver<Msg> outgoing,
                      Sender<Msg> incoming) {
  auto strand = link->ws.get_executor();
  asio::co_spawn(strand, writer_task(link, std::move(outgoing)), [](std::exception_ptr) {});
  asio::co_spawn(strand, reader_task(link, std::move(incoming)), [](std::exception_ptr) {});
}

}  // namespace kavro::net
