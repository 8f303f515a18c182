// The forwarder: server records to the page as "server" events, in order, then
// one {"t":"disconnected"}; the slot it empties is only ever its own.
#include "apps/agent/tests/link_fixture.hpp"
#include "common/log.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <future>
#include <sstream>

namespace kavro::agent {
namespace {

using test::Frame;
using test::SignalingScript;

TEST_F(LinkTest, TwoRecordsThenCloseGiveTwoEventsThenDisconnected) {
  SignalingScript script;
  // The bad frame makes no event; the answer itself is the sign-in's.
  script.after_reply = {Frame::text(R"({"t":"waiting","code":"123456789"})"), Frame::text("{bad"),
                        Frame::binary("{}"), Frame::text(R"({"t":"rights","rights":["view"]})"),
                        Frame::close()};
  start_server(script);
  ASSERT_TRUE(sign_in_as("ann", "pw"));
  // The two valid text records and the disconnected event make three events.
  ASSERT_TRUE(app->wait_for_events(3));
  // Polled, because the link's end is handled on the runtime's threads and not on this one.
  EXPECT_TRUE(eventually([&] { return !signed_in(); }));
  EXPECT_EQ(event_payloads(),
            (std::vector<std::string>{R"({"t":"waiting","code":"123456789"})",
                                      R"({"t":"rights","rights":["view"]})", disconnected_json}));
  // With the slot empty, sending takes the signed-out path instead of queuing.
  auto sent = send_now(net::new_msg("end"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().render(), "You are signed out.");
}

TEST_F(LinkTest, ADisconnectedRecordFromTheServerIsDroppedWithOneWarning) {
  std::ostringstream lines;
  log::init(log::Options{}, std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  SignalingScript script;
  script.after_reply = {Frame::text(R"({"t":"disconnected"})"), Frame::text(R"({"t":"waiting"})")};
  start_server(script);
  ASSERT_TRUE(sign_in_as("ann", "pw"));
  ASSERT_TRUE(app->wait_for_events(1));
  log::init(log::Options{});
  EXPECT_EQ(event_payloads(), std::vector<std::string>{R"({"t":"waiting"})"});
  // The program stays signed in, on a connection that still works.
  EXPECT_TRUE(signed_in());
  ASSERT_TRUE(send_now(net::new_msg("devices")));
  // The server must receive two records; index 1 is the second of them, the one sent here.
  ASSERT_TRUE(server->wait_for_received(2));
  EXPECT_EQ(server->received()[1].text, R"({"t":"devices"})");
  EXPECT_FALSE(server->session_closed(1));
  const auto text = lines.str();
  // The exact warning must appear, and the second find checks that no further WARN follows it.
  const auto at = text.find(" WARN kavro_agent_lib::forwarder: ignoring a \"disconnected\" record");
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(" WARN ", at + 1), std::string::npos) << text;
}

TEST_F(LinkTest, TheServerVanishingMidStreamSignsOutOnce) {
  start_server();
  ASSERT_TRUE(sign_in_as("ann", "pw"));
  server->send(Frame::text(R"({"t":"peer","peer":{"name":"PC"}})"));
  ASSERT_TRUE(app->wait_for_events(1));
  server->stop();  // sockets closed, no Close frame
  // A server that vanishes still produces the disconnected event, as the second event.
  ASSERT_TRUE(app->wait_for_events(2));
  EXPECT_TRUE(eventually([&] { return !signed_in(); }));
  // The pause gives a duplicate disconnected event time to appear, so the comparison shows it is
  // sent only once.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(event_payloads(),
            (std::vector<std::string>{R"({"t":"peer","peer":{"name":"PC"}})", disconnected_json}));
}

TEST_F(LinkTest, LogoutSaysNothingToThePage) {
  start_server();
  ASSERT_TRUE(sign_in_as("ann", "pw"));
  // end_active_link is the logout path.
  test::run_task(runtime.executor(), end_active_link(*agent));
  EXPECT_FALSE(signed_in());
  ASSERT_TRUE(server->wait_for_closed(1));
  EXPECT_TRUE(server->closed_by_client(1));
  // After the pause the page must still have no events: a logout emits no disconnected event.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(LinkTest, AFailedEmitLosesOnlyThatRecord) {
  SignalingScript script;
  script.after_reply = {Frame::text(R"({"t":"waiting"})"), Frame::close()};
  start_server(script);
  // With emits failing, the forwarder still goes on past the waiting record and still empties the
  // slot after the close.
  app->fail_emits();
  ASSERT_TRUE(sign_in_as("ann", "pw"));
  ASSERT_TRUE(app->wait_for_events(2));
  EXPECT_TRUE(eventually([&] { return !signed_in(); }));
  EXPECT_EQ(event_payloads(), (std::vector<std::string>{R"({"t":"waiting"})", disconnected_json}));
}

// Runs a task, then tells that it has ended, however it ended.
boost::asio::awaitable<void> then_signal(boost::asio::awaitable<void> task,
                                         std::shared_ptr<std::promise<void>> ended) {
  // Everything is caught so that set_value is always reached; otherwise a task that threw would
  // leave finished never ready and the wait would block.
  try {
    co_await std::move(task);
  } catch (...) {
  }
  ended->set_value();
}

// The forwarder over a queue of our own.
class ForwarderTest : public LinkTest {
 protected:
  // The promise is shared with the coroutine, so it stays alive for as long as either side holds
  // it.
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  std::future<void> finished = ended->get_future();

  TaskHandle start_forwarder(net::Incoming incoming) {
    return spawn_abortable(
        runtime.executor(), [this, incoming = std::move(incoming)](TaskHandle self) mutable {
          // The forwarder gets its own handle so that it can tell its own link from another one in
          // the slot.
          return then_signal(forward_server_messages(app, std::move(incoming), agent, self), ended);
        });
  }
  // A link that belongs to some other forwarder.
  ActiveLink unrelated_link() {
    // kept_ holds the receiving end so the queue stays open; the idle task ends at once and serves
    // only as a distinct handle.
    auto [tx, rx] = net::make_queue<net::Msg>();
    kept_ = std::move(rx);
    auto idle = spawn_abortable(runtime.executor(),
                                [](TaskHandle) -> boost::asio::awaitable<void> { co_return; });
    return {std::move(tx), idle};
  }

 private:
  net::Incoming kept_;
};

TEST_F(ForwarderTest, ItNeverEmptiesASlotHoldingAnotherLink) {
  auto newer = unrelated_link();
  auto newer_task = newer.forwarder;
  // The slot already holds another link before the forwarder starts.
  agent->link.try_lock().value()->emplace(std::move(newer));
  auto [tx, rx] = net::make_queue<net::Msg>();
  // Releasing the sender ends the queue with no records in it.
  tx.release();
  start_forwarder(std::move(rx));
  finished.wait();
  EXPECT_EQ(event_payloads(), std::vector<std::string>{disconnected_json});
  auto slot = agent->link.try_lock();
  ASSERT_TRUE(slot && (*slot)->has_value());
  // Links are told apart by their forwarder handle: the newer one is still stored.
  EXPECT_EQ((**slot)->forwarder, newer_task);
}

TEST_F(ForwarderTest, ItEmptiesTheSlotHoldingItsOwnLink) {
  auto [tx, rx] = net::make_queue<net::Msg>();
  {
    // Stored under the lock, before the forwarder can reach the slot.
    auto slot = agent->link.try_lock().value();
    auto own = start_forwarder(std::move(rx));
    // Only the handle matters for the slot check, so the outgoing end is taken from an unrelated
    // link.
    slot->emplace(ActiveLink{unrelated_link().outgoing, own});
    tx.send(net::new_msg("waiting"));
    tx.release();
  }
  finished.wait();
  EXPECT_EQ(event_payloads(), (std::vector<std::string>{R"({"t":"waiting"})", disconnected_json}));
  auto slot = agent->link.try_lock();
  ASSERT_TRUE(slot);
  // Once its own queue ends, the forwarder empties the slot it owns.
  EXPECT_FALSE((*slot)->has_value());
}

TEST_F(ForwarderTest, AnAbortedForwarderEmitsNothingMore) {
  auto [tx, rx] = net::make_queue<net::Msg>();
  auto task = start_forwarder(std::move(rx));
  tx.send(net::new_msg("waiting"));
  ASSERT_TRUE(app->wait_for_events(1));
  task.abort();
  tx.send(net::new_msg("rights"));
  tx.release();
  std::this_thread::sleep_for(50ms);
  // After abort, neither the later record nor the queue's end produces an event, not even
  // disconnected.
  EXPECT_EQ(event_payloads(), std::vector<std::string>{R"({"t":"waiting"})"});
}

}  // namespace
}  // namespace kavro::agent
