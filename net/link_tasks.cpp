#include "net/link_tasks.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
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

namespace {

// What reading one message came to.
struct ReadOutcome {
  boost::system::error_code error;
  std::uint64_t oversized = 0;  // non-zero: the size announced so far, over the limit
};

// Reads one whole message into `buffer`, holding at most `limit` + 1 bytes of
// it: a message whose frame headers announce more stops the reading as soon
// as they do. The size announced so far is the whole size when the message
// is one frame; of a fragmented one, later fragments are not yet known.
asio::awaitable<ReadOutcome> read_message(WsStream& ws, boost::beast::flat_buffer& buffer,
                                          std::size_t limit) {
  for (;;) {
    auto [ec, size] = co_await ws.async_read_some(buffer, limit + 1 - buffer.size(), use_tuple);
    if (ec) co_return ReadOutcome{ec};
    std::uint64_t announced = buffer.size();
    if (!ws.is_message_done()) {
      // The bytes left in the current frame; a hint of 1 may also mean none.
      const auto left = ws.read_size_hint(1);
      if (left > 1) announced += left;
    }
    if (announced > limit) co_return ReadOutcome{{}, announced};
    if (ws.is_message_done()) co_return ReadOutcome{};
  }
}

}  // namespace

asio::awaitable<void> reader_task(std::shared_ptr<WsLink> link, Sender<Msg> incoming,
                                  std::size_t message_limit) {
  static const auto logger = log::get("kavro_net");
  boost::beast::flat_buffer buffer;
  for (;;) {
    // Pings are answered, and pongs and Close frames consumed, by the stream itself.
    auto [ec, oversized] = co_await read_message(link->ws, buffer, message_limit);
    if (ec) break;  // end of stream, Close frame or read error
    if (oversized) {
      logger->warn(
          "closing the signaling connection: a message of at least {} bytes is over the limit "
          "of {} bytes",
          oversized, message_limit);
      // The rest of the message is not read: the connection ends here.
      boost::beast::get_lowest_layer(link->ws).close();
      break;
    }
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
                      Sender<Msg> incoming, std::size_t message_limit) {
  // The stream's own limit is off: the reader applies the limit itself, so
  // that it can tell how large the refused message was.
  link->ws.read_message_max(0);
  auto strand = link->ws.get_executor();
  asio::co_spawn(strand, writer_task(link, std::move(outgoing)), [](std::exception_ptr) {});
  asio::co_spawn(strand, reader_task(link, std::move(incoming), message_limit),
                 [](std::exception_ptr) {});
}

}  // namespace kavro::net
