// The unbounded channel between a task and plain threads, and the select that prefers its
// sources in order.
#include "net/runtime/unbounded.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/runtime/channel.h"
#include "net/runtime/interval.h"
#include "net/runtime/select.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class UnboundedTest : public ::testing::Test {
 protected:
  Runtime runtime_ = testing::start_runtime(2);
};

// Commands: a plain thread sends, never waiting, while the task awaits them; the end
// comes after the last item.
TEST_F(UnboundedTest, ATaskAwaitsWhatAPlainThreadSendsThenSeesTheEnd) {
  auto [tx, rx] = unbounded_channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) {
      EXPECT_TRUE(tx.send(i));
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  const auto got =
      runtime_.block_on([](UnboundedReceiver<int>& rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto item = co_await rx.recv()) got.push_back(*item);
        co_return got;
      }(rx));
  sender.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

// Events: the task sends without waiting, the plain thread polls without waiting.
TEST_F(UnboundedTest, APlainThreadPollsWhatATaskSendsAndLearnsOfTheEnd) {
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
  const Task task =
      runtime_.handle().spawn([](UnboundedSender<std::string> tx) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) tx.send("event " + std::to_string(i));
        co_return;
      }(std::move(tx)));
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  std::vector<std::string> got;
  for (;;) {
    auto item = rx.try_recv();
    if (!item) {
      EXPECT_EQ(item.error(), RecvError::Closed);
      break;
    }
    got.push_back(*item);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"event 0", "event 1", "event 2"}));
}

TEST_F(UnboundedTest, SendingAfterTheReceiverIsGoneFailsWithoutWaiting) {
  auto [tx, rx] = unbounded_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(tx.is_closed());
}

// The session loop's shape: a reader, the commands and a deadline all ready at once are
// taken in that order, every time.
TEST_F(UnboundedTest, AnInOrderSelectTakesTheFirstReadySourceEveryTime) {
  const auto order = runtime_.block_on([]() -> asio::awaitable<std::vector<std::size_t>> {
    const auto executor = co_await asio::this_coro::executor;
    auto [reader_tx, reader] = channel<int>(executor, 8);
    auto [command_tx, commands] = unbounded_channel<int>();
    Interval deadline(1ms, Interval::Clock::now());  // due at once and ever after
    for (int i = 0; i < 3; ++i) {
      reader_tx.try_send(i);
      command_tx.send(i);
    }
    std::this_thread::sleep_for(2ms);
    Select select(kInOrder, reader, commands, deadline);
    std::vector<std::size_t> order;
    for (int i = 0; i < 7; ++i) order.push_back((co_await select.next()).index());
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 0, 0, 1, 1, 1, 2}));
}

TEST_F(UnboundedTest, AWaitingSelectWakesForAnUnboundedItem) {
  auto [tx, rx] = unbounded_channel<int>();
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    tx.send(42);
  });
  const int got = runtime_.block_on([](UnboundedReceiver<int>& rx) -> asio::awaitable<int> {
    Interval never(1h, Interval::Clock::now() + 1h);
    Select select(kInOrder, never, rx);
    const auto item = co_await select.next();
    co_return item.index() == 1 ? std::get<1>(item).value_or(-1) : -2;
  }(rx));
  sender.join();
  EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace orrvik_server::runtime
