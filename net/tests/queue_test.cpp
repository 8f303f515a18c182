#include "net/queue.hpp"

#include "common/runtime.hpp"
#include "tests/support/run_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kavro::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

template <class T>
asio::awaitable<std::vector<T>> drain(Receiver<T>& rx) {
  std::vector<T> out;
  while (auto v = co_await rx.receive()) out.push_back(std::move(*v));
  co_return out;
}

TEST(Queue, DeliversWhatIsQueuedThenEndsAfterTheLastSender) {
  Runtime runtime(2);
  auto [tx, rx] = make_queue<int>();
  auto copy = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(copy.send(2));
  tx.release();
  EXPECT_TRUE(copy.send(3));  // one sender is still there
  copy.release();
  EXPECT_FALSE(copy.send(4));  // a released half sends nowhere
  auto got = test::run_task(runtime.executor(), drain(rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // The end is final.
  auto again = test::run_task(runtime.executor(), rx.receive());
  EXPECT_FALSE(again.has_value());
}

TEST(Queue, ReleasingTheReceiverRefusesAndDiscards) {
  auto [tx, rx] = make_queue<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(5);
  std::weak_ptr<int> watch = value;
  EXPECT_TRUE(tx.send(std::move(value)));
  EXPECT_FALSE(tx.closed());
  rx.release();
  EXPECT_TRUE(watch.expired());  // the queued value was discarded
  EXPECT_TRUE(tx.closed());
  EXPECT_FALSE(tx.send(std::make_shared<int>(6)));
}

TEST(Queue, KeepsEachSendersOrderAcrossThreads) {
  Runtime runtime(4);
  auto [tx, rx] = make_queue<std::pair<int, int>>();
  constexpr int threads = 4, each = 20000;
  auto receiving =
      asio::co_spawn(make_task_strand(runtime.executor()), drain(rx), asio::use_future);
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([t, tx = tx] {
      for (int i = 0; i < each; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  tx.release();
  for (auto& s : senders) s.join();
  auto got = receiving.get();
  ASSERT_EQ(got.size(), std::size_t{threads * each});
  std::vector<int> next(threads, 0);
  for (auto [t, i] : got) EXPECT_EQ(i, next[t]++) << "sender " << t;
}

TEST(Queue, AReceiverWaitsForTheNextValue) {
  Runtime runtime(2);
  auto [tx, rx] = make_queue<int>();
  auto waiting =
      asio::co_spawn(make_task_strand(runtime.executor()), rx.receive(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(10ms), std::future_status::timeout);
  tx.send(9);
  EXPECT_EQ(waiting.get(), 9);
}

TEST(Queue, TimedReceiveYieldsValueEndOrElapsed) {
  Runtime runtime(2);
  auto ex = runtime.executor();
  {
    auto [tx, rx] = make_queue<int>();
    tx.send(1);
    auto r = test::run_task(ex, rx.receive_for(0ms));  // ready beats a passed deadline
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_EQ(std::get<int>(r), 1);
    auto silent = test::run_task(ex, rx.receive_for(30ms));
    EXPECT_TRUE(std::holds_alternative<Elapsed>(silent));
    tx.release();
    auto ended = test::run_task(ex, rx.receive_for(1h));
    EXPECT_TRUE(std::holds_alternative<Ended>(ended));
  }
  {
    auto [tx, rx] = make_queue<int>();
    auto waiting = asio::co_spawn(make_task_strand(ex), rx.receive_for(1h), asio::use_future);
    tx.send(2);  // arrives in time: returned at once, not after the hour
    auto r = waiting.get();
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_EQ(std::get<int>(r), 2);
  }
}

TEST(Queue, AnAbortedReceiveEndsItsTask) {
  Runtime runtime(2);
  auto [tx, rx] = make_queue<int>();
  std::promise<bool> aborted;
  auto result = aborted.get_future();
  auto task = spawn_abortable(runtime.executor(), [&](TaskHandle) -> asio::awaitable<void> {
    try {
      co_await rx.receive();
      aborted.set_value(false);
    } catch (const boost::system::system_error& e) {
      aborted.set_value(e.code() == asio::error::operation_aborted);
    }
  });
  task.abort();
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(tx.send(1));  // the receiving half still exists, only its task stopped
}

}  // namespace
}  // namespace kavro::net
