#include "tests/support/signaling_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace kavro::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Awaited operations hand back their error code in a tuple instead of throwing, so every failure
// below is a checked value that ends a coroutine quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ordered_json keeps insertion order, so "t" comes first in the text; devices_json is parsed, and
// nlohmann's parse throws on text that is not JSON.
std::string login_ok_text(std::string_view user, std::string_view role,
                          std::string_view devices_json) {
  nlohmann::ordered_json j;
  j["t"] = "login_ok";
  j["user"] = user;
  j["role"] = role;
  j["devices"] = nlohmann::json::parse(devices_json);
  return j.dump();
}

// With nullopt the result is only {"t":"login_error"}.
std::string login_error_text(const std::optional<std::string>& message) {
  nlohmann::ordered_json j;
  j["t"] = "login_error";
  if (message) j["message"] = *message;
  return j.dump();
}

namespace {

// One accepted WebSocket. Used only on the server's thread.
struct Session {
  Session(tcp::socket socket, ssl::context& tls)
      : ws(std::move(socket), tls), gate(ws.get_executor()) {}

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  // 0 until open() numbers the session; sessions that fail before the upgrade never get a number.
  std::size_t id = 0;
  std::deque<Frame> outbox;
  // True while a write_loop runs; queue() checks it so that each session has at most one writer.
  bool writing = false;
  bool paused = false;
  asio::steady_timer gate;  // where a paused reader waits
};

// Kept in Impl::status at index id - 1, for the whole server's life.
struct SessionStatus {
  bool closed = false;
  bool closed_by_client = false;
};

}  // namespace

struct SignalingServer::Impl {
  explicit Impl(SignalingServerOptions o)
      : options(std::move(o)), tls(ssl::context::tls_server), acceptor(io) {
    // An empty certificate falls back to the shared process-wide test_pki().server.
    if (options.certificate.cert.empty()) options.certificate = test_pki().server;
    tls.use_certificate_chain(asio::buffer(options.certificate.cert));
    tls.use_private_key(asio::buffer(options.certificate.key), ssl::context::pem);
    // With port 0 the system picks a port; the real one is read back after listen().
    tcp::endpoint where(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor.open(where.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(where);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    if (options.host_side) broker.emplace(*options.host_side);
    // The accept loop is spawned before the thread starts running io; its exceptions are dropped
    // by the empty completion handler.
    asio::co_spawn(io, accept_loop(), [](std::exception_ptr) {});
    // run() does not return for lack of work because of `work`; it ends only through stop().
    thread = std::thread([this] { io.run(); });
  }

  SignalingServerOptions options;
  asio::io_context io{1};
  // Keeps the thread running until stop(), whatever the sessions do.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  ssl::context tls;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  std::vector<std::shared_ptr<Session>> live;  // server thread only; index = id - 1
  std::optional<HostBroker> broker;            // server thread only

  // What tests read, from any thread.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Received> received;
  std::vector<SessionStatus> status;

  void notify(const ServerEvent& e) {
    if (options.observer) options.observer(e);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // An accept error other than operation_aborted (raised when stop() closes the acceptor) is
      // skipped and the next accept starts.
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec == asio::error::operation_aborted) co_return;  // stopped
      if (ec) continue;
      boost::system::error_code ignored;
      // Disables Nagle so small frames leave at once; a failure is ignored.
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, serve(std::make_shared<Session>(std::move(socket), tls)),
                     [](std::exception_ptr) {});
    }
  }

  // TLS, then the HTTP upgrade request, then the WebSocket of its path.
  asio::awaitable<void> serve(std::shared_ptr<Session> s) {
    auto [tls_error] =
        co_await s->ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
    if (tls_error) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read as plain HTTP so that its target can be routed before async_accept is
    // given the same request.
    auto [read_error, n] =
        co_await http::async_read(s->ws.next_layer(), buffer, request, use_tuple);
    if (read_error) co_return;
    co_await route_session(s, request);
  }

  asio::awaitable<void> route_session(std::shared_ptr<Session> s,
                                      const http::request<http::string_body>& request) {
    // The agent path must match exactly; a non-zero upgrade_status such as 401 answers with that
    // status instead of upgrading.
    if (request.target() == "/ws/agent" && websocket::is_upgrade(request)) {
      if (options.script.upgrade_status == 0) {
        co_await agent_session(s, request);
      } else {
        co_await refuse(s, static_cast<http::status>(options.script.upgrade_status));
      }
      co_return;
    }
    // Host paths are matched by prefix, and only when host_side was given; the full target goes to
    // host_opened.
    if (broker && request.target().starts_with("/ws/host") && websocket::is_upgrade(request)) {
      co_await host_session(s, request);
      co_return;
    }
    co_await refuse(s, http::status::not_found);
  }

  asio::awaitable<void> refuse(std::shared_ptr<Session> s, http::status status) {
    // 11 is HTTP/1.1; the body is the reason phrase, so 404 sends "Not Found". A TLS shutdown
    // follows, with errors ignored.
    http::response<http::string_body> response(status, 11);
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(http::obsolete_reason(status));
    response.prepare_payload();
    co_await http::async_write(s->ws.next_layer(), response, use_tuple);
    co_await s->ws.next_layer().async_shutdown(use_tuple);
  }

  asio::awaitable<void> agent_session(std::shared_ptr<Session> s,
                                      const http::request<http::string_body>& request) {
    if (const auto delay = options.script.upgrade_delay; delay.count() != 0) {
      asio::steady_timer hold(io);
      // With `never` the timer is set to the latest time point, so the wait ends only when io
      // stops.
      if (delay == SignalingScript::never)
        hold.expires_at(asio::steady_timer::time_point::max());
      else
        hold.expires_after(delay);
      co_await hold.async_wait(use_tuple);
    }
    auto [accept_error] = co_await s->ws.async_accept(request, use_tuple);
    if (accept_error) co_return;
    // open() runs before close_after_upgrade queues its Close frame, so the session has its number
    // first.
    open(s);
    if (options.script.close_after_upgrade) queue(s, Frame::close());
    bool first = true;
    // The first text frame is treated as the login whatever it holds; later ones are echoed,
    // passed to the broker, or only recorded.
    co_await read_texts(s, [&](const std::string& text) {
      if (std::exchange(first, false))
        answer_login(s, text);
      else if (options.script.echo)
        queue(s, Frame::text(text));
      else if (broker)
        deliver(broker->agent_text(s->id, text));
    });
  }

  asio::awaitable<void> host_session(std::shared_ptr<Session> s,
                                     const http::request<http::string_body>& request) {
    std::string target(request.target());
    auto [accept_error] = co_await s->ws.async_accept(request, use_tuple);
    if (accept_error) co_return;
    open(s);
    // A refused host gets a Close frame but is still read until the close completes, so its
    // closing is recorded.
    if (!broker->host_opened(s->id, target)) queue(s, Frame::close());
    co_await read_texts(s,
                        [&](const std::string& text) { deliver(broker->host_text(s->id, text)); });
  }

  // Reads the session's frames until it closes, recording each text frame and
  // handing it on; a paused session reads nothing until it is resumed.
  template <class OnText>
  asio::awaitable<void> read_texts(std::shared_ptr<Session> s, OnText on_text) {
    beast::flat_buffer buffer;
    for (;;) {
      // The gate is re-armed on each pass, so a wake-up that leaves `paused` set waits again;
      // resume clears the flag before cancelling.
      while (s->paused) {
        s->gate.expires_at(asio::steady_timer::time_point::max());
        co_await s->gate.async_wait(use_tuple);
      }
      auto [ec, size] = co_await s->ws.async_read(buffer, use_tuple);
      if (ec) {
        // websocket::error::closed means the close handshake completed after a Close frame from
        // the client; any other error counts as not by the client.
        closed(s, ec == websocket::error::closed);
        co_return;
      }
      if (s->ws.got_text()) {
        auto text = beast::buffers_to_string(buffer.data());
        record(s->id, text);
        on_text(text);
      }
      // Emptied so the next message does not append to this one.
      buffer.consume(buffer.size());
    }
  }

  // Ids outside 1..live.size() are dropped; after stop() clears live, every frame is.
  void deliver(const std::vector<Outgoing>& out) {
    for (const auto& o : out)
      if (o.session >= 1 && o.session <= live.size())
        queue(live[o.session - 1], Frame::text(o.text));
  }

  void answer_login(const std::shared_ptr<Session>& s, const std::string& text) {
    const auto& script = options.script;
    // before_reply frames go out for every kind of reply, even silent or close.
    for (const auto& f : script.before_reply) queue(s, f);
    switch (script.login) {
      case LoginReply::silent:
        return;
      case LoginReply::close:
        queue(s, Frame::close());
        return;
      case LoginReply::refuse:
        queue(s, Frame::text(login_error_text(script.refuse_message)));
        return;
      case LoginReply::accept:
        break;
    }
    // Parsing without exceptions: bad JSON yields a discarded value, every member() reads as "",
    // and the login is refused.
    auto login = nlohmann::json::parse(text, nullptr, false);
    auto member = [&](const char* name) {
      return login.is_object() && login.contains(name) && login[name].is_string()
                 ? login[name].get<std::string>()
                 : std::string();
    };
    const auto& account = script.account;
    // With account ann/pw, {"t":"login","user":"ann","password":"pw"} matches; with an empty
    // account user any object whose "t" is "login" matches.
    bool matches = member("t") == "login" &&
                   (account.user.empty() ||
                    (member("user") == account.user && member("password") == account.password));
    if (!matches) {
      queue(s, Frame::text(login_error_text(script.refuse_message)));
      return;
    }
    // An open account answers with the name the client sent.
    auto user = account.user.empty() ? member("user") : account.user;
    if (broker) broker->agent_signed_in(s->id, user);
    // With a broker its device list replaces account.devices_json.
    auto devices = broker ? broker->devices_json() : account.devices_json;
    queue(s, Frame::text(login_ok_text(user, account.role, devices)));
    for (const auto& f : script.after_reply) queue(s, f);
  }

  // Frames go out one at a time, in order.
  void queue(const std::shared_ptr<Session>& s, Frame f) {
    s->outbox.push_back(std::move(f));
    // If a write_loop already runs, it picks the new frame up, since it checks the outbox after
    // each write on this same thread.
    if (std::exchange(s->writing, true)) return;
    asio::co_spawn(io, write_loop(s), [](std::exception_ptr) {});
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Session> s) {
    while (!s->outbox.empty()) {
      Frame f = std::move(s->outbox.front());
      s->outbox.pop_front();
      boost::system::error_code ec;
      switch (f.kind) {
        case Frame::Kind::text:
        case Frame::Kind::binary: {
          // The text/binary mode persists on the stream, so it is set for every data frame.
          s->ws.text(f.kind == Frame::Kind::text);
          auto [e, n] = co_await s->ws.async_write(asio::buffer(f.data), use_tuple);
          ec = e;
          break;
        }
        case Frame::Kind::ping: {
          auto [e] = co_await s->ws.async_ping({}, use_tuple);
          ec = e;
          break;
        }
        case Frame::Kind::close: {
          co_await s->ws.async_close(websocket::close_code::normal, use_tuple);
          // After our Close nothing may follow, so it is treated as an error that empties the
          // outbox.
          ec = asio::error::shut_down;  // nothing more goes out
          break;
        }
      }
      if (ec) s->outbox.clear();
    }
    // Cleared only after the outbox is empty, so the next queue() starts a new loop.
    s->writing = false;
  }

  void open(const std::shared_ptr<Session>& s) {
    {
      std::lock_guard lock(mutex);
      status.emplace_back();
      // Numbers start at 1: the first session makes status.size() 1, so status[id - 1] and live[id
      // - 1] are its entries.
      s->id = status.size();
    }
    live.push_back(s);
    changed.notify_all();
    // The observer is called outside the lock, on the server thread.
    notify({ServerEvent::Kind::open, s->id, {}});
  }

  void record(std::size_t id, const std::string& text) {
    {
      std::lock_guard lock(mutex);
      received.push_back({id, text});
    }
    changed.notify_all();
    notify({ServerEvent::Kind::text, id, text});
  }

  void closed(const std::shared_ptr<Session>& s, bool by_client) {
    if (broker) {
      // Both broker hooks run for every closing session, whichever path it came by; their answers
      // go to other sessions.
      deliver(broker->host_closed(s->id));
      deliver(broker->agent_closed(s->id));
    }
    {
      std::lock_guard lock(mutex);
      status[s->id - 1] = {true, by_client};
    }
    changed.notify_all();
    notify({ServerEvent::Kind::closed, s->id, {}, by_client});
  }

  // Runs `f(session)` on the server's thread for the chosen session.
  template <class F>
  void with_session(std::optional<std::size_t> id, F f) {
    // Runs on the server thread, so live is read without the mutex; nullopt means the newest
    // session.
    asio::post(io, [this, id, f = std::move(f)] {
      if (live.empty()) return;
      // An id of 0 wraps to the largest size_t and, like an id past the end, fails the range
      // check, so the call is ignored.
      std::size_t index = id ? *id - 1 : live.size() - 1;
      if (index < live.size()) f(live[index]);
    });
  }

  template <class Pred>
  bool wait(Limit limit, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }

  void stop() {
    // After the first stop the thread is joined, so a later call (such as the destructor's)
    // returns at once.
    if (!thread.joinable()) return;
    asio::post(io, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      // Closing the sockets makes pending reads and writes fail; cancelling the gate wakes paused
      // readers.
      for (auto& s : live) {
        beast::get_lowest_layer(s->ws).socket().close(ignored);
        s->gate.cancel();
      }
      live.clear();
    });
    // Let the sessions see their sockets closed, then end the thread.
    std::promise<void> drained;
    // The single thread runs posts in order, so this marker runs only after the closing handler
    // above.
    asio::post(io, [&] { drained.set_value(); });
    drained.get_future().wait();
    work.reset();
    io.stop();
    thread.join();
  }
};

SignalingServer::SignalingServer(SignalingServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

SignalingServer::~SignalingServer() {
  // Joins the thread before impl_ is destroyed, since the thread still uses Impl.
  stop();
}

void SignalingServer::stop() {
  impl_->stop();
}

std::uint16_t SignalingServer::port() const {
  return impl_->port;
}

std::string SignalingServer::address() const {
  return "127.0.0.1:" + std::to_string(port());
}

void SignalingServer::send(Frame frame, std::optional<std::size_t> session) {
  impl_->with_session(session,
                      [this, frame = std::move(frame)](const auto& s) { impl_->queue(s, frame); });
}

// The Close frame takes the outbox like any other, so frames queued earlier go out first.
void SignalingServer::close(std::optional<std::size_t> session) {
  send(Frame::close(), session);
}

void SignalingServer::pause_reading(std::optional<std::size_t> session) {
  // Takes effect before the next read; a read already waiting still completes.
  impl_->with_session(session, [](const auto& s) { s->paused = true; });
}

void SignalingServer::resume_reading(std::optional<std::size_t> session) {
  impl_->with_session(session, [](const auto& s) {
    s->paused = false;
    s->gate.cancel();
  });
}

std::vector<SignalingServer::Received> SignalingServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t SignalingServer::sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->status.size();
}

bool SignalingServer::session_closed(std::size_t session) const {
  std::lock_guard lock(impl_->mutex);
  // Session 0 or an unknown number gives false.
  return session >= 1 && session <= impl_->status.size() && impl_->status[session - 1].closed;
}

bool SignalingServer::closed_by_client(std::size_t session) const {
  std::lock_guard lock(impl_->mutex);
  return session >= 1 && session <= impl_->status.size() &&
         impl_->status[session - 1].closed_by_client;
}

bool SignalingServer::wait_for_received(std::size_t count, Limit limit) const {
  // count is the total over all sessions, not the frames since this call.
  return impl_->wait(limit, [&] { return impl_->received.size() >= count; });
}

bool SignalingServer::wait_for_sessions(std::size_t count, Limit limit) const {
  return impl_->wait(limit, [&] { return impl_->status.size() >= count; });
}

bool SignalingServer::wait_for_closed(std::size_t session, Limit limit) const {
  return impl_->wait(limit, [&] {
    return session >= 1 && session <= impl_->status.size() && impl_->status[session - 1].closed;
  });
}

}  // namespace kavro::test
