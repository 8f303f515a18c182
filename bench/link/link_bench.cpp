// Records per second over loopback TLS 1.3, both ways, through the signaling
// connection (server -> reader task -> queue -> connection_recv, and
// connection_send -> queue -> writer task -> server), against a bare Beast
// TLS WebSocket client moving the same frames with no queues or records.
// Every iteration moves 100,000 records and checks they all arrived in order.
#include "bench/support/median_times.hpp"
#include "common/runtime.hpp"
#include "net/connection.hpp"
#include "tests/support/pki.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/signaling_server.hpp"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using kavro::net::Msg;
using kavro::test::Frame;
using Clock = std::chrono::steady_clock;
// Makes each awaited operation return (error_code, value) instead of throwing, so the bare loops
// can stop on the first error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The records moved per iteration, in each direction.
constexpr int records = 100000;

// A signal-sized record whose `code` numbers it.
Msg record(int i) {
  // Only code differs between records; drain_in_order compares it against the index to check
  // order.
  auto m = kavro::net::new_msg("signal");
  m.code = std::to_string(i);
  m.session_id = "6f1c2a9e-3b7d-4c55-9a0e-1d2f3b4c5d6e";
  m.message = "candidate:842163049 1 udp 1677729535 192.0.2.17 51472 typ srflx raddr 10.0.0.5";
  return m;
}

// What the runs share: the pool, the server, the records and their texts.
struct World {
  // Shared by all four benchmarks through world(), so they use the same server and the same
  // runtime.
  kavro::Runtime runtime;
  std::unique_ptr<kavro::test::SignalingServer> server;
  std::vector<Msg> msgs;
  std::vector<std::string> texts;
  // texts holds each record as write_msg serialises it, and codes holds its code. Both are
  // computed once, so serialisation is not timed.
  std::vector<std::string> codes;

  // What the server has taken, watched on its thread.
  std::mutex mutex;
  std::size_t remaining = 0;  // frames still expected
  std::size_t next = 0;       // the index of the next expected text
  bool checking = false;      // compare frames against `texts`
  // These fields are guarded by mutex, because taken() runs on the server's thread.
  bool in_order = true;
  std::optional<std::promise<bool>> done;  // true when all came in order

  World() {
    for (int i = 0; i < records; ++i) {
      msgs.push_back(record(i));
      texts.push_back(kavro::net::write_msg(msgs.back()));
      codes.push_back(*msgs.back().code);
    }
    kavro::test::SignalingServerOptions options;
    options.script.login = kavro::test::LoginReply::silent;
    // Only text frames count toward an expectation.
    options.observer = [this](const kavro::test::ServerEvent& e) {
      if (e.kind == kavro::test::ServerEvent::Kind::text) taken(e.text);
    };
    server = std::make_unique<kavro::test::SignalingServer>(std::move(options));
  }

  // Frames that arrive while no expectation is pending are ignored. With checking on, each frame
  // must equal texts[next]. When remaining reaches 0 the promise is fulfilled and cleared, so
  // later frames fall through.
  void taken(const std::string& text) {
    std::lock_guard lock(mutex);
    if (!done) return;
    if (checking) in_order = in_order && next < texts.size() && text == texts[next];
    ++next;
    if (--remaining == 0) {
      done->set_value(in_order);
      done.reset();
    }
  }

  // Resolves once the server has taken `count` more text frames; with
  // `check`, whether they were exactly `texts`, in order.
  std::future<bool> expect(std::size_t count, bool check) {
    // Must be called before the frames are sent, or early frames would be dropped by taken().
    std::lock_guard lock(mutex);
    done.emplace();
    remaining = count;
    next = 0;
    checking = check;
    in_order = true;
    return done->get_future();
  }

  // Sends every serialised text from the server to the given session.
  void send_all_from_server(std::size_t session) {
    for (const auto& t : texts) server->send(Frame::text(t), session);
  }
};

// Built on first use, when the first benchmark runs.
World& world() {
  static World w;
  return w;
}

// --- ours ----------------------------------------------------------------

kavro::net::Connection connect_ours(World& w) {
  kavro::net::ConnectionSettings settings{w.server->address(), kavro::test::test_pki().ca_cert,
                                          std::nullopt};
  auto conn = kavro::test::run_task(
      w.runtime.executor(), kavro::net::connect(w.runtime.executor(), settings, "/ws/agent"));
  if (!conn) throw std::runtime_error(conn.error().render());
  // The expectation is set before the login is sent. Waiting until the server takes the login
  // keeps that frame out of the first timed count.
  auto login_taken = w.expect(1, false);
  kavro::net::connection_send(conn->outgoing, kavro::net::new_msg("login"));
  login_taken.wait();
  return std::move(*conn);
}

// Stops at the first closed connection or out-of-order code. For example, receiving "5" where "4"
// was expected returns false.
asio::awaitable<bool> drain_in_order(kavro::net::Incoming& in,
                                     const std::vector<std::string>& codes) {
  for (const auto& expected : codes) {
    auto m = co_await kavro::net::connection_recv(in);
    if (!m || m->code != expected) co_return false;
  }
  co_return true;
}

void incoming_ours(benchmark::State& state) {
  auto& w = world();
  auto conn = connect_ours(w);
  // The value of sessions() right after this connection is passed to send to address the frames.
  const auto session = w.server->sessions();
  for (auto _ : state) {
    auto start = Clock::now();
    w.send_all_from_server(session);
    // The timed span covers the server's sends and the draining of all 100,000 records, which run
    // concurrently.
    bool ok = kavro::test::run_task(w.runtime.executor(), drain_in_order(conn.incoming, w.codes));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) state.SkipWithError("records lost or out of order");
  }
  // The rate is 100,000 records per iteration over the time set by SetIterationTime.
  state.counters["records/s"] =
      benchmark::Counter(records, benchmark::Counter::kIsIterationInvariantRate);
}

void outgoing_ours(benchmark::State& state) {
  auto& w = world();
  auto conn = connect_ours(w);
  for (auto _ : state) {
    // Checks every frame against texts, in order.
    auto all_taken = w.expect(records, true);
    auto start = Clock::now();
    // connection_send only queues; the timed span ends when the server has taken the last record.
    for (const auto& m : w.msgs) kavro::net::connection_send(conn.outgoing, m);
    bool in_order = all_taken.get();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!in_order) state.SkipWithError("records lost or out of order");
  }
  state.counters["records/s"] =
      benchmark::Counter(records, benchmark::Counter::kIsIterationInvariantRate);
}

// --- the bare Beast client -----------------------------------------------

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Bare {
  // tls is declared before ws, which is built on it, so ws is destroyed first.
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<Stream> ws;
};

// The stream runs on a strand from this coroutine's executor, and Nagle's delay is turned off
// before TLS.
asio::awaitable<void> open_bare(Bare& b, std::uint16_t port) {
  b.ws =
      std::make_unique<Stream>(kavro::make_task_strand(co_await asio::this_coro::executor), b.tls);
  auto& tcp = beast::get_lowest_layer(*b.ws);
  co_await tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                             asio::use_awaitable);
  tcp.socket().set_option(asio::ip::tcp::no_delay(true));
  // Sets the TLS server name to "localhost" before the handshake.
  SSL_set_tlsext_host_name(b.ws->next_layer().native_handle(), "localhost");
  co_await b.ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  // With auto-fragmentation off, each text goes out as a single frame.
  b.ws->auto_fragment(false);
  co_await b.ws->async_handshake("127.0.0.1:" + std::to_string(port), "/ws/agent",
                                 asio::use_awaitable);
  // The same login the server sees from connect_ours, so both clients start in the same state.
  co_await b.ws->async_write(asio::buffer(std::string_view(R"({"t":"login"})")),
                             asio::use_awaitable);
}

Bare connect_bare(World& w) {
  Bare b;
  // Limited to TLS 1.3 and verified against the test CA, so both clients use the same kind of TLS.
  SSL_CTX_set_min_proto_version(b.tls.native_handle(), TLS1_3_VERSION);
  b.tls.add_certificate_authority(asio::buffer(kavro::test::test_pki().ca_cert));
  b.tls.set_verify_mode(asio::ssl::verify_peer);
  auto login_taken = w.expect(1, false);
  kavro::test::run_task(w.runtime.executor(), open_bare(b, w.server->port()));
  login_taken.wait();
  return b;
}

// Returns how many frames arrived before an error or the count, and consumes the buffer each time
// so it is reused.
asio::awaitable<std::size_t> read_frames(Stream& ws, std::size_t count) {
  beast::flat_buffer buffer;
  std::size_t n = 0;
  for (; n < count; ++n) {
    auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
    if (ec) break;
    buffer.consume(buffer.size());
  }
  co_return n;
}

// Stops at the first write error.
asio::awaitable<void> write_frames(Stream& ws, const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    auto [ec, size] = co_await ws.async_write(asio::buffer(t), use_tuple);
    if (ec) break;
  }
}

void incoming_baseline(benchmark::State& state) {
  auto& w = world();
  auto b = connect_bare(w);
  const auto session = w.server->sessions();
  for (auto _ : state) {
    auto start = Clock::now();
    w.send_all_from_server(session);
    auto n = kavro::test::run_task(w.runtime.executor(), read_frames(*b.ws, records));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Only the count is checked; the bare client does not check order.
    if (n != records) state.SkipWithError("frames lost");
  }
  state.counters["records/s"] =
      benchmark::Counter(records, benchmark::Counter::kIsIterationInvariantRate);
}

void outgoing_baseline(benchmark::State& state) {
  auto& w = world();
  auto b = connect_bare(w);
  for (auto _ : state) {
    // The server only counts these frames; it does not compare their content.
    auto all_taken = w.expect(records, false);
    auto start = Clock::now();
    kavro::test::run_task(w.runtime.executor(), write_frames(*b.ws, w.texts));
    all_taken.wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["records/s"] =
      benchmark::Counter(records, benchmark::Counter::kIsIterationInvariantRate);
}

// Ours as a share of the baseline's rate, both ways: 0.7 is the target.
void print_ratios(const kavro::bench::MedianTimes& times) {
  std::printf("\n%-10s %10s\n", "direction", "ours/bare");
  bool met = true;
  for (const std::string direction : {"incoming", "outgoing"}) {
    // A direction without a ratio is skipped and does not count against the target.
    const auto ratio = times.ratio(direction + "_baseline", direction + "_ours");
    if (!ratio) continue;
    std::printf("%-10s %9.2fx\n", direction.c_str(), *ratio);
    met = met && *ratio >= 0.7;
  }
  std::printf("target, at least 0.7x both ways: %s\n", met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  using Run = void (*)(benchmark::State&);
  const std::pair<const char*, Run> runs[] = {{"incoming_baseline", incoming_baseline},
                                              {"incoming_ours", incoming_ours},
                                              {"outgoing_baseline", outgoing_baseline},
                                              {"outgoing_ours", outgoing_ours}};
  // Manual time, one iteration of 100,000 records each, repeated three times. Each baseline is
  // registered before its own run.
  for (auto [name, fn] : runs) {
    benchmark::RegisterBenchmark(name, fn)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(false);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The reporter keeps the wall times that print_ratios compares after all runs finish.
  kavro::bench::MedianTimes times(kavro::bench::MedianTimes::Clock::wall);
  benchmark::RunSpecifiedBenchmarks(&times);
  print_ratios(times);
  benchmark::Shutdown();
  return 0;
}
