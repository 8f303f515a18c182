// The WebSocket of a signaling connection and the two tasks that share it:
// the writer owns the sending half, the reader the receiving half. Both run
// on the stream's strand, so that one read and one write can be under way at
// once, as the WebSocket stream allows.
#pragma once

#include "net/msg.hpp"
#include "net/queue.hpp"
#include "net/tls_config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <memory>

namespace kavro::net {

using WsStream =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// The connection itself: it closes when both halves (holders) have let go.
struct WsLink {
  WsLink(boost::asio::any_io_executor strand, TlsConfigHandle config)
      : tls(std::move(config)), ws(std::move(strand), tls->context) {}

  TlsConfigHandle tls;  // declared first: outlives the stream that uses its context
  WsStream ws;
};

// Sends each outgoing record as one text frame; when the queue ends or a send
// fails, lets go of the queue and performs the closing handshake.
boost::asio::awaitable<void> writer_task(std::shared_ptr<WsLink> link, Receiver<Msg> outgoing);

// Queues each text frame that is a valid record; skips malformed ones with a
// warning, ignores binary frames; ends with the stream, a Close frame, a read
// error, or when nobody takes records any more. A message over
// `message_limit` bytes closes the connection with a warning.
boost::asio::awaitable<void> reader_task(std::shared_ptr<WsLink> link, Sender<Msg> incoming,
                                         std::size_t message_limit);

// Starts the writer, then the reader, detached on the link's strand.
void start_link_tasks(const std::shared_ptr<WsLink>& link, Receiver<Msg> outgoing,
                      Sender<Msg> incoming, std::size_t message_limit);

}  // namespace kavro::net
