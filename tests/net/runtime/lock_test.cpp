// The asynchronous mutex and the read-write lock (both on the fair semaphore).
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "net/runtime/mutex.h"
#include "net/runtime/oneshot.h"
#include "net/runtime/rwlock.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::runtime {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

/// Takes the lock, sets `holding`, and keeps the lock until `released` answers.
asio::awaitable<void> hold_until(AsyncMutex<int>& mutex, OneshotReceiver<bool> released,
                                 std::atomic<bool>& holding) {
  auto guard = co_await mutex.lock();
  *guard = 1;
  // Set only once the lock is taken and the value written, so a test that sees it true can rely on
  // both.
  holding = true;
  // The answer is ignored, so a dropped sender ends the hold as a sent value does. The guard is a
  // local of this frame and gives the lock back when the coroutine ends.
  co_await released.recv();
}

class LockTest : public ::testing::Test {
 protected:
  Runtime runtime_ = testing::start_runtime(4);
};

TEST_F(LockTest, HoldersAcrossSuspensionsAndAPlainThreadNeverOverlap) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  AsyncMutex<int> counter(0);
  std::atomic<int> done = 0;
  for (int t = 0; t < kTasks; ++t) {
    runtime_.handle().spawn(
        [](AsyncMutex<int>& counter, std::atomic<int>& done) -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await counter.lock();
            // The read and the write back lie on either side of a suspension, so a second holder
            // in between would lose an increment and the total would fall short.
            const int seen = *guard;
            // Let other tasks run while the lock is held.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            *guard = seen + 1;
          }
          // Counted after the last guard has gone out of scope, so a count of eight means no task
          // still needs the lock.
          ++done;
        }(counter, done));
  }
  for (int i = 0; i < kRounds; ++i) {
    auto guard = counter.lock_blocking();
    *guard += 1;
  }
  ASSERT_TRUE(eventually([&] { return done == kTasks; }));
  // Eight tasks and this thread, 300 rounds each: 9 * 300 = 2700.
  EXPECT_EQ(*counter.lock_blocking(), (kTasks + 1) * kRounds);
}

TEST_F(LockTest, WaitersGetTheLockInArrivalOrderAndNobodyJumpsTheQueue) {
  AsyncMutex<std::vector<int>> order;
  auto held = order.lock_blocking();
  for (int i = 0; i < 5; ++i) {
    runtime_.handle().spawn(
        [](AsyncMutex<std::vector<int>>& order, int i) -> asio::awaitable<void> {
          auto guard = co_await order.lock();
          guard->push_back(i);
        }(order, i));
    // With four threads the spawn order does not fix the order of arrival, so each task must be
    // seen in the queue before the next is spawned: one waiter after task 0, five after task 4.
    ASSERT_TRUE(eventually([&] { return order.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  held.unlock();
  // An empty queue need not mean the last task has pushed its number; the blocking lock below
  // waits for it in that case.
  ASSERT_TRUE(eventually([&] { return order.waiters() == 0; }));
  EXPECT_EQ(*order.lock_blocking(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(LockTest, AnUnlockHandsTheLockToTheWaiterSoTryLockCannotTakeIt) {
  AsyncMutex<int> mutex(0);
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  auto [release, released] = oneshot<bool>();
  std::atomic<bool> holding = false;
  runtime_.handle().spawn(hold_until(mutex, std::move(released), holding));
  // Unlocking before the task is queued would leave the lock free and let the try_lock below
  // succeed.
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  held->unlock();
  EXPECT_FALSE(mutex.try_lock());  // already the waiter's, before it even runs
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  release.send(true);
  ASSERT_TRUE(eventually([&] { return mutex.try_lock().has_value(); }));
}

TEST_F(LockTest, ACancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  AsyncMutex<int> mutex(0);
  auto held = mutex.lock_blocking();
  const auto waiter = [](AsyncMutex<int>& mutex, int value) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    *guard = value;
  };
  const Task first = runtime_.handle().spawn(waiter(mutex, 1));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  const Task second = runtime_.handle().spawn(waiter(mutex, 2));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 2; }));
  first.abort();
  // The first task leaves while the lock is still held, so it never wrote its 1. Left in the
  // queue, it would stand ahead of the second.
  ASSERT_TRUE(eventually([&] { return first.is_finished() && mutex.waiters() == 1; }));
  held.unlock();
  ASSERT_TRUE(eventually([&] { return second.is_finished(); }));
  EXPECT_EQ(*mutex.lock_blocking(), 2);
}

TEST_F(LockTest, APlainThreadBlocksUntilATaskReleases) {
  AsyncMutex<int> mutex(0);
  auto [release, released] = oneshot<bool>();
  std::atomic<bool> holding = false;
  runtime_.handle().spawn(hold_until(mutex, std::move(released), holding));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  std::atomic<int> seen = 0;
  std::thread simulation([&] { seen = *mutex.lock_blocking(); });
  // A blocked plain thread counts as a waiter just as a task does, which shows it is waiting
  // before the holder is released.
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  release.send(true);
  simulation.join();
  EXPECT_EQ(seen, 1);
}

TEST_F(LockTest, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  RwLock<int> lock(0);
  auto first = lock.read_blocking();
  auto second = lock.try_read();
  ASSERT_TRUE(second);  // readers share
  EXPECT_FALSE(lock.try_write());
  const Task writer = runtime_.handle().spawn([](RwLock<int>& lock) -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    *guard = 1;
  }(lock));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 1; }));
  EXPECT_FALSE(lock.try_read());  // not past the waiting writer
  first.unlock();
  // Time for the writer to finish if it were wrongly let in after only one of the two readers
  // left.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(writer.is_finished());  // one reader is still in
  second.reset();
  ASSERT_TRUE(eventually([&] { return writer.is_finished(); }));
  EXPECT_EQ(*lock.read_blocking(), 1);
}

TEST_F(LockTest, CancellingAWaitingWriterLetsTheReadersBehindItIn) {
  RwLock<int> lock(0);
  auto reading = lock.read_blocking();
  const Task writer = runtime_.handle().spawn(
      [](RwLock<int>& lock) -> asio::awaitable<void> { auto guard = co_await lock.write(); }(lock));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 1; }));
  const Task reader = runtime_.handle().spawn(
      [](RwLock<int>& lock) -> asio::awaitable<void> { auto guard = co_await lock.read(); }(lock));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 2; }));
  writer.abort();
  // The reader finishes while the first read guard is still held: only the queued writer kept it
  // out, so the writer's removal must let it in without any unlock.
  ASSERT_TRUE(eventually([&] { return writer.is_finished() && reader.is_finished(); }));
  EXPECT_EQ(lock.waiters(), 0u);
  reading.unlock();
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace orrvik_server::runtime
