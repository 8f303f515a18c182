// The live signaling connection: one WebSocket over TLS turned into two record
// queues. The writer task sends each outgoing record as one text frame; the
// reader task queues each incoming text frame that is a valid record.
//
//   auto conn = co_await connect(pool, settings, "/ws/agent");
//   connection_send(conn->outgoing, new_msg("login"));        // never waits
//   auto answer = co_await recv_with_timeout(conn->incoming, 15s);
//
// Releasing the last outgoing half makes the writer send what is queued, then
// close the WebSocket; the incoming half ends once the reader has ended and
// everything it queued has been taken.
#pragma once

#include "common/error.hpp"
#include "net/connection_settings.hpp"
#include "net/msg.hpp"
#include "net/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

namespace kavro::net {

using Outgoing = Sender<Msg>;    // drained by the writer task
using Incoming = Receiver<Msg>;  // fed by the reader task

struct Connection {
  Outgoing outgoing;
  Incoming incoming;
};

inline constexpr std::string_view connection_closed_text = "signaling connection is closed";

// A server that accepts the TCP connection and then says nothing (a wrong
// port, a stuck proxy), or a DNS server that never answers, must not keep a
// sign-in waiting for ever.
inline constexpr std::chrono::seconds connect_limit{15};
// The largest record the server may send; a larger one ends the connection.
inline constexpr std::size_t message_limit = 16 * 1024 * 1024;

struct LinkLimits {
  // Name resolution, TCP connect, TLS handshake and WebSocket upgrade
  // together; the attempt ends when it passes, whichever step is waiting.
  std::chrono::steady_clock::duration connect = connect_limit;
  std::size_t message = message_limit;
};

// Opens "wss://" + settings.server + path and starts the writer and reader
// tasks on `pool`. Errors: build_tls_config's unchanged; otherwise under the
// context "connecting to " + URL: "IO error: …" (also "IO error: <step> timed
// out" once limits.connect has passed), "HTTP error: " + status, "URL error: …".
boost::asio::awaitable<Result<Connection>> connect(boost::asio::any_io_executor pool,
                                                   const ConnectionSettings& settings,
                                                   std::string_view path, LinkLimits limits = {});

// Queues a record for the writer; never waits. Fails with
// "signaling connection is closed" once the writer has ended.
Result<void> connection_send(const Outgoing& outgoing, Msg msg);

// The next incoming record; nullopt once the reader has ended and every record
// it queued has been taken (and at once for every later call).
boost::asio::awaitable<std::optional<Msg>> connection_recv(Incoming& incoming);

// connection_recv under a time limit fixed when the call starts.
using TimedRecv = std::variant<Msg, Ended, Elapsed>;
boost::asio::awaitable<TimedRecv> recv_with_timeout(Incoming& incoming,
                                                    std::chrono::steady_clock::duration limit);

}  // namespace kavro::net
