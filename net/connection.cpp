#include "net/connection.hpp"

#include "common/runtime.hpp"

#include "net/link_tasks.hpp"
#include "net/name_lookup.hpp"
#include "net/tls_config.hpp"
#include "net/ws_target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace kavro::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Error io_error(const std::string& description) {
  return Error("IO error: " + description);
}

// The failure of the opening handshake, once TLS stands.
Error upgrade_error(const boost::system::error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined) {
    std::string reason(res.reason());
    if (reason.empty()) reason = http::obsolete_reason(res.result());
    return Error("HTTP error: " + std::to_string(res.result_int()) + " " + reason);
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return Error("HTTP format error: " + ec.message());
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return Error("WebSocket protocol error: " + ec.message());
  return io_error(ec.message());
}

// One connection attempt under a time limit. The name lookup waits for its
// answer only until the deadline (the system's lookup itself cannot be
// stopped; see name_lookup.hpp). For the later steps the timer closes the
// socket when the limit passes, so whichever of them is under way fails at
// once. Everything here runs on the link's strand, the timer's handler too,
// so the flag and the close need no lock.
struct Attempt {
  Attempt(asio::any_io_executor strand, TlsConfigHandle tls,
          std::chrono::steady_clock::duration limit)
      : link(std::make_shared<WsLink>(strand, std::move(tls))),
        timer(strand),
        deadline(std::chrono::steady_clock::now() + limit) {}

  void start_clock(const std::shared_ptr<Attempt>& self) {
    timer.expires_at(deadline);
    timer.async_wait([weak = std::weak_ptr<Attempt>(self)](boost::system::error_code ec) {
      auto attempt = weak.lock();
      if (ec || !attempt || attempt->finished) return;
      attempt->expired = true;
      boost::beast::get_lowest_layer(attempt->link->ws).close();
    });
  }

  // The failure of the step under way: its own, or that time ran out.
  Error failure(Error error) const { return expired ? timed_out() : std::move(error); }
  Error timed_out() const { return io_error(std::string(step) + " timed out"); }

  std::shared_ptr<WsLink> link;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;
  std::string_view step = "name resolution";
  bool expired = false;
  bool finished = false;
};

// Resolution, TCP (with no-delay), TLS and the WebSocket upgrade, in order.
asio::awaitable<Result<std::shared_ptr<WsLink>>> open_websocket(
    asio::any_io_executor strand, TlsConfigHandle tls, WsTarget target,
    std::chrono::steady_clock::duration limit) {
  auto attempt = std::make_shared<Attempt>(strand, std::move(tls), limit);
  attempt->start_clock(attempt);
  auto& ws = attempt->link->ws;

  auto found = co_await look_up(target.host, target.port, attempt->deadline);
  if (found.timed_out || attempt->expired) co_return attempt->timed_out();
  if (found.error) co_return io_error(found.error.message());
  if (found.endpoints.empty()) co_return io_error("could not resolve to any address");
  const auto& endpoints = found.endpoints;

  attempt->step = "TCP connection";
  auto& tcp_stream = beast::get_lowest_layer(ws);
  auto [connect_error, endpoint] = co_await tcp_stream.async_connect(endpoints, use_tuple);
  if (connect_error || attempt->expired)
    co_return attempt->failure(io_error(connect_error.message()));
  boost::system::error_code option_error;
  tcp_stream.socket().set_option(tcp::no_delay(true), option_error);
  if (option_error) co_return io_error(option_error.message());

  attempt->step = "TLS handshake";
  SSL* ssl = ws.next_layer().native_handle();
  if (auto prepared = prepare_tls_connection(ssl, target.host); !prepared)
    co_return io_error(prepared.error().render());
  auto [tls_error] =
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (tls_error || attempt->expired)
    co_return attempt->failure(io_error(describe_handshake_error(tls_error, ssl)));

  // One record per frame, in both directions: never split a message.
  attempt->step = "WebSocket upgrade";
  ws.auto_fragment(false);
  ws.text(true);
  websocket::response_type response;
  auto [upgrade_ec] =
      co_await ws.async_handshake(response, target.host_header, target.resource, use_tuple);
  if (upgrade_ec || attempt->expired)
    co_return attempt->failure(upgrade_error(upgrade_ec, response));
  attempt->finished = true;
  attempt->timer.cancel();
  co_return attempt->link;
}

}  // namespace

asio::awaitable<Result<Connection>> connect(asio::any_io_executor pool,
                                            const ConnectionSettings& settings,
                                            std::string_view path, LinkLimits limits) {
  auto tls = build_tls_config(settings.ca, settings.identity ? &*settings.identity : nullptr);
  if (!tls) co_return tls.error();
  const auto url = signaling_url(settings.server, path);
  auto target = parse_ws_url(url);
  if (!target) co_return std::move(target.error()).context("connecting to " + url);
  // The attempt runs on the strand its stream and timer share.
  auto strand = make_task_strand(pool);
  auto link = co_await asio::co_spawn(
      strand, open_websocket(strand, std::move(*tls), std::move(*target), limits.connect),
      asio::use_awaitable);
  if (!link) co_return std::move(link.error()).context("connecting to " + url);

  auto [outgoing, writer_side] = make_queue<Msg>();
  auto [reader_side, incoming] = make_queue<Msg>();
  start_link_tasks(*link, std::move(writer_side), std::move(reader_side), limits.message);
  co_return Connection{std::move(outgoing), std::move(incoming)};
}

Result<void> connection_send(const Outgoing& outgoing, Msg msg) {
  if (!outgoing.send(std::move(msg))) return Error(std::string(connection_closed_text));
  return {};
}

asio::awaitable<std::optional<Msg>> connection_recv(Incoming& incoming) {
  co_return co_await incoming.receive();
}

asio::awaitable<TimedRecv> recv_with_timeout(Incoming& incoming,
                                             std::chrono::steady_clock::duration limit) {
  co_return co_await incoming.receive_for(limit);
}

}  // namespace kavro::net
