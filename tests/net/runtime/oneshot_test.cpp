/*
 * Checks a channel that carries one value from a sender to a receiver, and what each end learns
 * when the other goes away. The receiver is polled on the test's own thread or awaited inside a
 * runtime, while the sender works from any plain thread. Ends are dropped by moving them into a
 * short-lived scope or into a coroutine that is then cancelled.
 */
#include "net/runtime/oneshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/net/support/runtime.h"

namespace orrvik_server::runtime {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

TEST(Oneshot, TryReceiveSeesNothingThenTheValueThenTheEnd) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send("chunk"));
  EXPECT_FALSE(tx.send("again"));  // one value only
  EXPECT_EQ(rx.try_recv(), "chunk");
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
}

TEST(Oneshot, ASenderDroppedUnsentEndsTheWait) {
  Runtime runtime = testing::start_runtime(2);
  auto [tx, rx] = oneshot<int>();
  // A second channel carries the result out of the task. Its outer optional says that the task
  // reported at all, the inner one what its receive returned.
  auto [done, outcome] = oneshot<std::optional<int>>();
  runtime.handle().spawn(
      [](OneshotReceiver<int> rx, OneshotSender<std::optional<int>> done) -> asio::awaitable<void> {
        done.send(co_await rx.recv());
      }(std::move(rx), std::move(done)));
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(tx); }
  const auto got = runtime.block_on(outcome.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(Oneshot, APlainThreadAnswersAWaitingTask) {
  Runtime runtime = testing::start_runtime(2);
  auto [tx, rx] = oneshot<int>();
  std::thread simulation([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(42);
  });
  EXPECT_EQ(runtime.block_on(rx.recv()), 42);
  simulation.join();
}

TEST(Oneshot, TheReceiverGoneRefusesTheValue) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, CancellingAWaitingReceiverDropsItsEnd) {
  Runtime runtime = testing::start_runtime(2);
  auto [tx, rx] = oneshot<int>();
  // The coroutine takes the receiver by value, so its frame owns that end and unwinding the
  // cancelled task destroys it.
  const Task waiting = runtime.handle().spawn(
      [](OneshotReceiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); }(std::move(rx)));
  std::this_thread::sleep_for(10ms);
  waiting.abort();
  ASSERT_TRUE(eventually([&] { return waiting.is_finished(); }));
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace orrvik_server::runtime
