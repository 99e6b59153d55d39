#include "net/runtime/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "net/runtime/select.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::runtime {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

using Item = Broadcasted<int>;

Item value(int v) {
  return Item(std::in_place_index<0>, v);
}
Item lagged(std::uint64_t missed) {
  return Item(std::in_place_index<1>, Lagged{missed});
}
Item closed() {
  return Item(std::in_place_index<2>);
}

TEST(Broadcast, EveryReceiverGetsEveryItemInOrderFromItsSubscriptionOn) {
  auto [tx, first] = broadcast<int>(16);
  EXPECT_EQ(tx.send(1), 1u);
  auto second = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(tx.send(3), 2u);
  for (const int v : {1, 2, 3}) EXPECT_EQ(first.try_recv(), value(v));
  for (const int v : {2, 3}) EXPECT_EQ(second.try_recv(), value(v));
  EXPECT_EQ(first.try_recv(), std::nullopt);
  EXPECT_EQ(second.try_recv(), std::nullopt);
}

TEST(Broadcast, AReceiverThatFellBehindIsToldHowManyItMissed) {
  auto [tx, rx] = broadcast<int>(4);
  for (int i = 0; i < 10; ++i) tx.send(i);
  EXPECT_EQ(rx.try_recv(), lagged(6));
  for (const int v : {6, 7, 8, 9}) EXPECT_EQ(rx.try_recv(), value(v));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  tx.send(10);
  EXPECT_EQ(rx.try_recv(), value(10));  // caught up: no further lag
}

TEST(Broadcast, TheEndComesAfterTheLastItemsOnceEverySenderIsGone) {
  auto [tx, rx] = broadcast<int>(4);
  std::optional<BroadcastSender<int>> other(tx);
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), value(1));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  other.reset();
  EXPECT_EQ(rx.try_recv(), closed());
  EXPECT_EQ(rx.try_recv(), closed());
}

TEST(Broadcast, ASendWithoutReceiversReachesNobody) {
  auto [tx, rx] = broadcast<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv(), std::nullopt);  // the unheard item is not kept
}

// 64 receivers on their own tasks, each woken from another thread for every item.
TEST(Broadcast, FansOutToManyWaitingTasks) {
  constexpr int kReceivers = 64;
  constexpr int kItems = 300;
  Runtime runtime = testing::start_runtime(4);
  auto [tx, first] = broadcast<int>(1024);
  std::atomic<int> finished = 0;
  std::atomic<int> faults = 0;
  std::vector<BroadcastReceiver<int>> receivers;
  receivers.push_back(std::move(first));
  for (int r = 1; r < kReceivers; ++r) receivers.push_back(tx.subscribe());
  for (auto& rx : receivers) {
    runtime.handle().spawn([](BroadcastReceiver<int> rx, std::atomic<int>& finished,
                              std::atomic<int>& faults) -> asio::awaitable<void> {
      for (int expected = 0;; ++expected) {
        const Item item = co_await rx.recv();
        if (item.index() == 2) break;
        if (item != value(expected)) ++faults;
      }
      ++finished;
    }(std::move(rx), finished, faults));
  }
  runtime.handle().spawn([](BroadcastSender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) tx.send(i);
    co_return;
  }(std::move(tx)));
  ASSERT_TRUE(eventually([&] { return finished == kReceivers; }));
  EXPECT_EQ(faults, 0);
}

// Items sent one at a time, each once every receiver has taken the one before and gone
// back to waiting: a send that raced a receiver's look and wait, and did not raise it,
// would leave that receiver asleep with an item waiting. Raised from the sending thread,
// and by jobs on the runtime (where the server's simulation has its raising done).
TEST(Broadcast, ASendRightAfterAReceiverFoundNothingStillWakesIt) {
  constexpr int kReceivers = 16;
  constexpr int kItems = 1000;
  for (const bool raise_on_runtime : {false, true}) {
    SCOPED_TRACE(raise_on_runtime ? "raised on the runtime" : "raised by the sender");
    Runtime runtime = testing::start_runtime(4);
    auto [tx, first] = broadcast<int>(4);
    if (raise_on_runtime) tx.raise_on(runtime.handle());
    std::vector<BroadcastReceiver<int>> receivers;
    receivers.push_back(std::move(first));
    for (int r = 1; r < kReceivers; ++r) receivers.push_back(tx.subscribe());
    std::atomic<int> taken = 0;  // items taken, over every receiver
    std::atomic<int> faults = 0;
    for (auto& rx : receivers) {
      // Through a select, as the serve tasks wait: it looks once, then sleeps.
      runtime.handle().spawn([](BroadcastReceiver<int> rx, std::atomic<int>& taken,
                                std::atomic<int>& faults) -> asio::awaitable<void> {
        Select select(kInOrder, rx);
        for (int expected = 0;; ++expected) {
          const Item item = std::get<0>(co_await select.next());
          if (item.index() == 2) break;
          if (item != value(expected)) ++faults;
          ++taken;
        }
      }(std::move(rx), taken, faults));
    }
    // The next item goes as soon as the last receiver took this one (a spin, not a
    // sleep), so that sends land inside the receivers' gap between looking and waiting.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < kItems; ++i) {
      tx.send(i);
      while (taken < (i + 1) * kReceivers) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "item " << i << " not taken";
        std::this_thread::yield();
      }
    }
    EXPECT_EQ(faults, 0);
  }
}

TEST(Broadcast, CancellingAWaitingReceiverLeavesTheOthersServed) {
  Runtime runtime = testing::start_runtime(2);
  auto [tx, rx] = broadcast<int>(4);
  auto other = tx.subscribe();
  const Task waiting =
      runtime.handle().spawn([](BroadcastReceiver<int> rx) -> asio::awaitable<void> {
        co_await rx.recv();
      }(std::move(rx)));
  std::this_thread::sleep_for(10ms);
  waiting.abort();
  ASSERT_TRUE(eventually([&] { return waiting.is_finished(); }));
  EXPECT_EQ(tx.receiver_count(), 1u);  // the cancelled task dropped its receiver
  EXPECT_EQ(tx.send(4), 1u);
  EXPECT_EQ(runtime.block_on(other.recv()), value(4));
}

}  // namespace
}  // namespace orrvik_server::runtime
