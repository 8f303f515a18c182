/*
 * Runs an HTTP server on a loopback port with Boost.Asio coroutines on one background thread. The
 * constructor binds and listens, then starts accept_loop, which spawns a session for each
 * connection. A session reads one request, gets its reply from reply_for, writes a hand-built head
 * and then the body, and closes. The replies, fallback, seen and active fields are guarded by
 * mutex, because the test thread calls set, requests and finished_requests while sessions run.
 */
#include "tests/update_server/update_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kavro::update_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct UpdateServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;
  mutable std::mutex mutex;
  std::map<std::string, Reply> replies;
  std::function<std::optional<Reply>(std::string_view)> fallback;
  std::vector<SeenRequest> seen;
  // active rises when a session starts and falls when it ends; ended is notified at each end so
  // that finished_requests can wait for zero.
  int active = 0;  // sessions not yet ended
  mutable std::condition_variable ended;

  std::pair<Reply, std::size_t> reply_for(const http::request<http::string_body>& req,
                                          unsigned short client_port) {
    std::lock_guard lock(mutex);
    std::string target(req.target());
    seen.push_back({std::string(req.method_string()), target, std::string(req[http::field::accept]),
                    std::string(req[http::field::user_agent]), client_port});
    // The session fills in bytes_sent through this index later; it stays valid because seen is
    // only appended to.
    auto index = seen.size() - 1;
    if (auto it = replies.find(target); it != replies.end()) return {it->second, index};
    // The fallback runs with mutex held, so it must not call set, set_fallback or requests on this
    // server, or it would lock the mutex twice.
    if (fallback)
      if (auto r = fallback(target)) return {*r, index};
    return {Reply{.status = 404, .body = "not found"}, index};
  }

  static std::string head_of(const Reply& r) {
    auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason) + "\r\n";
    if (!r.no_length)
      head +=
          "Content-Length: " + std::to_string(r.announced_length.value_or(r.body.size())) + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    return head + "Connection: close\r\n\r\n";
  }

  // Sends the body (as the reply shapes it) and the filler; counts what went out.
  static asio::awaitable<void> send_body(tcp::socket& socket, const Reply& r, std::uint64_t& sent) {
    std::string_view body = r.body;
    // Only the shortest of body, cut_after and stall_after is sent; e.g. a 10-byte body with
    // cut_after 4 sends 4 bytes.
    body = body.substr(0, std::min({body.size(), r.cut_after.value_or(body.size()),
                                    r.stall_after.value_or(body.size())}));
    // Ceiling division: 10 bytes in 3 pieces gives piece 4, sent as 4, 4 and 2; an empty body
    // sends nothing.
    std::size_t piece =
        std::max<std::size_t>(1, (body.size() + r.pieces - 1) / std::max<std::size_t>(1, r.pieces));
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (at > 0 && r.pause.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), r.pause);
        co_await timer.async_wait(asio::use_awaitable);
      }
      sent += co_await asio::async_write(socket, asio::buffer(body.substr(at, piece)),
                                         asio::use_awaitable);
    }
    const std::string filler(64 * 1024, 'x');
    // Filler goes out in 64 KiB writes, and sent counts only completed writes, so a client that
    // closes part-way leaves a partial count.
    for (std::uint64_t left = r.filler; left > 0;) {
      auto n = std::min<std::uint64_t>(left, filler.size());
      sent +=
          co_await asio::async_write(socket, asio::buffer(filler.data(), n), asio::use_awaitable);
      left -= n;
    }
    if (r.stall_after) {
      // Silent until the client gives up and closes its end.
      char byte;
      // Any data from the client just loops; end of stream or a reset throws and ends the session.
      for (;;) co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    {
      std::lock_guard lock(mutex);
      ++active;
    }
    std::uint64_t sent = 0;
    std::optional<std::size_t> index;
    try {
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, asio::use_awaitable);
      boost::system::error_code ec;
      // The error_code form keeps a vanished client from throwing here; its port then reads 0.
      auto [reply, at] = reply_for(req, socket.remote_endpoint(ec).port());
      index = at;
      co_await asio::async_write(socket, asio::buffer(head_of(reply)), asio::use_awaitable);
      co_await send_body(socket, reply, sent);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
      // A client that hangs up early ends its session only.
    }
    // This runs after success and failure alike, and bytes_sent is recorded only if the request
    // reached reply_for.
    std::lock_guard lock(mutex);
    if (index) seen[*index].bytes_sent = sent;
    --active;
    ended.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

UpdateServer::UpdateServer(unsigned short port) : impl_(std::make_shared<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  // reuse_address lets a fixed PORT be bound again while an earlier run's sockets linger in
  // TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // When port is 0, this reads back the port the system chose.
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread holds its own copy of impl_, so Impl stays alive while io.run executes.
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

UpdateServer::~UpdateServer() {
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short UpdateServer::port() const {
  return impl_->port;
}

std::string UpdateServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void UpdateServer::set(const std::string& target, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[target] = std::move(reply);
}

void UpdateServer::set_fallback(std::function<std::optional<Reply>(std::string_view)> fallback) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(fallback);
}

std::vector<SeenRequest> UpdateServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<SeenRequest> UpdateServer::finished_requests() const {
  std::unique_lock lock(impl_->mutex);
  // This waits at most 10 s for active to reach 0; on timeout it returns seen as it stands, where
  // unfinished replies still show bytes_sent 0.
  impl_->ended.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->active == 0; });
  return impl_->seen;
}

}  // namespace kavro::update_test
