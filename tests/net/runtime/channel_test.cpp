#include "net/runtime/channel.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <optional>
#include <vector>

#include "net/runtime/oneshot.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::runtime {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

class ChannelTest : public ::testing::Test {
 protected:
  /// A channel on the test runtime, made from a test body (outside any task).
  std::pair<ChannelSender<int>, ChannelReceiver<int>> make(std::size_t capacity) {
    return runtime_.block_on(
        [](std::size_t capacity)
            -> asio::awaitable<std::pair<ChannelSender<int>, ChannelReceiver<int>>> {
          co_return channel<int>(co_await asio::this_coro::executor, capacity);
        }(capacity));
  }

  std::optional<int> recv(ChannelReceiver<int>& rx) { return runtime_.block_on(rx.recv()); }

  Runtime runtime_ = testing::start_runtime(4);
};

TEST_F(ChannelTest, ItemsComeInOrderAndTheBoundRefusesTheNextOne) {
  auto [tx, rx] = make(64);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  EXPECT_EQ(tx.try_send(64), TrySend::Full);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(recv(rx), i);
  EXPECT_EQ(tx.try_send(64), TrySend::Sent);
  for (int i = 10; i < 64; ++i) EXPECT_EQ(rx.try_recv(), i);
  EXPECT_EQ(rx.try_recv(), 64);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
}

// A fast sender meets a receiver that takes nothing: the channel fills, the sender holds
// the next item and waits; each item taken lets exactly one more in.
TEST_F(ChannelTest, AFullChannelHoldsTheSenderBack) {
  auto [tx, rx] = make(64);
  std::atomic<int> sent = 0;
  const Task sender = runtime_.handle().spawn(
      [](ChannelSender<int> tx, std::atomic<int>& sent) -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          if (!co_await tx.send(i)) co_return;
          ++sent;
        }
      }(std::move(tx), sent));
  ASSERT_TRUE(eventually([&] { return sent == 64; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent, 64);
  EXPECT_EQ(recv(rx), 0);
  ASSERT_TRUE(eventually([&] { return sent == 65; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent, 65);
  for (int i = 1; i < 100; ++i) ASSERT_EQ(recv(rx), i);
  EXPECT_EQ(recv(rx), std::nullopt);  // the sender finished and was dropped
  EXPECT_TRUE(sender.is_finished());
}

TEST_F(ChannelTest, TheEndComesAfterEveryItemOfEverySender) {
  for (const std::size_t capacity : {8u, 2u}) {  // with room for the end marker, and without
    SCOPED_TRACE(capacity);
    auto [tx, rx] = make(capacity);
    std::optional<ChannelSender<int>> second(tx);
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    ASSERT_EQ(second->try_send(2), TrySend::Sent);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));  // one sender is left
    second.reset();
    EXPECT_EQ(recv(rx), std::nullopt);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
  }
}

TEST_F(ChannelTest, AWaitingReceiverIsWokenByTheLastSenderLeaving) {
  auto [tx, rx] = make(4);
  auto [done, outcome] = oneshot<std::optional<int>>();
  runtime_.handle().spawn(
      [](ChannelReceiver<int> rx, OneshotSender<std::optional<int>> done) -> asio::awaitable<void> {
        done.send(co_await rx.recv());
      }(std::move(rx), std::move(done)));
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(tx); }
  const auto got = runtime_.block_on(outcome.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST_F(ChannelTest, DroppingTheReceiverFailsWaitingAndLaterSends) {
  auto [tx, rx] = make(1);
  ASSERT_EQ(tx.try_send(0), TrySend::Sent);
  auto [done, outcome] = oneshot<bool>();
  runtime_.handle().spawn(
      [](ChannelSender<int> tx, OneshotSender<bool> done) -> asio::awaitable<void> {
        done.send(co_await tx.send(1));
      }(tx, std::move(done)));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome.try_recv(), std::unexpected(RecvError::Empty));  // waiting for room
  { auto gone = std::move(rx); }
  ASSERT_TRUE(
      eventually([&] { return outcome.try_recv() == std::expected<bool, RecvError>(false); }));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(2), TrySend::Closed);
  EXPECT_FALSE(runtime_.block_on(tx.send(3)));
}

TEST_F(ChannelTest, CancellingAWaitingSenderOrReceiverLosesNothingElse) {
  auto [tx, rx] = make(1);
  ASSERT_EQ(tx.try_send(0), TrySend::Sent);
  const Task blocked_sender = runtime_.handle().spawn(
      [](ChannelSender<int> tx) -> asio::awaitable<void> { co_await tx.send(1); }(tx));
  std::this_thread::sleep_for(10ms);
  blocked_sender.abort();
  ASSERT_TRUE(eventually([&] { return blocked_sender.is_finished(); }));
  EXPECT_EQ(recv(rx), 0);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));  // the cancelled item never came

  const Task blocked_receiver = runtime_.handle().spawn(
      [](ChannelReceiver<int>& rx) -> asio::awaitable<void> { co_await rx.recv(); }(rx));
  std::this_thread::sleep_for(10ms);
  blocked_receiver.abort();
  ASSERT_TRUE(eventually([&] { return blocked_receiver.is_finished(); }));
  ASSERT_EQ(tx.try_send(5), TrySend::Sent);
  EXPECT_EQ(recv(rx), 5);
}

TEST_F(ChannelTest, ManySendersOnManyThreadsKeepEachOnesOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = make(16);
  for (int s = 0; s < kSenders; ++s) {
    runtime_.handle().spawn([](ChannelSender<int> tx, int s) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) co_await tx.send(s * kEach + i);
    }(tx, s));
  }
  { auto gone = std::move(tx); }
  const std::vector<int> next =
      runtime_.block_on([](ChannelReceiver<int>& rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> next(kSenders, 0);
        while (auto item = co_await rx.recv()) {
          const int s = *item / kEach;
          EXPECT_EQ(*item % kEach, next[s]);
          ++next[s];
        }
        co_return next;
      }(rx));
  EXPECT_EQ(next, std::vector<int>(kSenders, kEach));
}

}  // namespace
}  // namespace orrvik_server::runtime
