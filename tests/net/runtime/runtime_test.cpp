#include "net/runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/base/log.h"
#include "core/base/processors.h"
#include "net/runtime/broadcast.h"
#include "net/runtime/channel.h"
#include "net/runtime/checked_mutex.h"
#include "net/runtime/mutex.h"
#include "net/runtime/oneshot.h"
#include "tests/core/support/panic_capture.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::runtime {
namespace {

using testing::eventually;
using testing::start_runtime;
using namespace std::chrono_literals;

/// Counts its own destruction: shows that a task's frame was torn down.
struct Tracker {
  explicit Tracker(std::atomic<int>& gone) : gone_(&gone) {}
  Tracker(Tracker&& other) noexcept : gone_(std::exchange(other.gone_, nullptr)) {}
  ~Tracker() {
    if (gone_ != nullptr) gone_->fetch_add(1);
  }
  std::atomic<int>* gone_;
};

asio::awaitable<std::string> thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  co_return std::string(name);
}

TEST(Runtime, ThreadsCarryTheNameCutTo15Bytes) {
  auto net = Runtime::start(kServerThreadName, 3);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->thread_count(), 3u);
  EXPECT_EQ(net->block_on(thread_name()), "orrvik-net");

  auto client = Runtime::start("orrvik-client-net", 1);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->block_on(thread_name()), "orrvik-client-n");
}

/// The calling thread's nice value (Linux keeps one per thread).
int own_nice() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

TEST(Runtime, ByDefaultOneThreadPerProcessorTheProcessMayRunOn) {
  auto runtime = Runtime::start("sized");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->thread_count(), orrvik_core::processors::available());
}

TEST(Runtime, LoweredThreadsAndTheirBlockingPoolRunBelowTheStartingThread) {
  const int starter = own_nice();
  const int lowered = std::min(starter + kLowerNice, 19);
  struct Case {
    ThreadPriority priority;
    int expected;
  };
  for (const Case c :
       {Case{ThreadPriority::Normal, starter}, Case{ThreadPriority::Lower, lowered}}) {
    auto runtime = Runtime::start_with_pool("prio", 2, 1, c.priority);
    ASSERT_TRUE(runtime);
    // Tasks, on whichever of the runtime's threads runs them.
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(runtime->block_on([]() -> asio::awaitable<int> { co_return own_nice(); }()),
                c.expected);
    }
    std::promise<int> pooled;
    ASSERT_TRUE(runtime->handle().spawn_blocking([&] { pooled.set_value(own_nice()); }));
    EXPECT_EQ(pooled.get_future().get(), c.expected);
  }
  EXPECT_EQ(own_nice(), starter);  // the starting thread keeps its own
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  Runtime runtime = start_runtime(2);
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(runtime.run_blocking([]() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  }()),
               std::runtime_error);
}

TEST(Runtime, ATaskThatThrowsPanicsIsLoggedAndTheRuntimeGoesOn) {
  Runtime runtime = start_runtime(2);
  for (const auto& thrown : orrvik_core::testing::thrown_kinds()) {
    SCOPED_TRACE(thrown.kind);
    orrvik_core::log::Capture capture;
    orrvik_core::testing::PanicCapture panics;
    Task task = runtime.handle().spawn([](std::function<void()> raise) -> asio::awaitable<void> {
      raise();
      co_return;
    }(thrown.raise));
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    EXPECT_TRUE(orrvik_core::testing::one_panic(panics.reports(), thrown.message,
                                                "net/runtime/runtime.cpp"));
    EXPECT_TRUE(capture.contains("task failed error=\"" + thrown.message + "\""));
    EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
  }
}

TEST(Runtime, AbortEndsTheAwaitedOperationAndUnwindsTheTask) {
  orrvik_core::testing::PanicCapture panics;  // a cancelled task is no panic
  Runtime runtime = start_runtime(2);
  std::atomic<int> gone = 0;
  std::atomic<bool> waiting = false;
  std::atomic<bool> saw_abort = false;
  Task task = runtime.handle().spawn([](Tracker, std::atomic<bool>& waiting,
                                        std::atomic<bool>& saw_abort) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    waiting = true;
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const asio::system_error& e) {
      saw_abort = e.code() == asio::error::operation_aborted;
      throw;
    }
  }(Tracker(gone), waiting, saw_abort));
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  EXPECT_FALSE(task.is_finished());
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(saw_abort);
  EXPECT_EQ(gone, 1);
  EXPECT_TRUE(panics.reports().empty());
}

TEST(Runtime, DroppingTheGuardCancelsTheTaskAndMovingItDoesNot) {
  Runtime runtime = start_runtime(2);
  std::atomic<int> gone = 0;
  auto sleeper = [](Tracker) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
  };
  Task task = runtime.handle().spawn(sleeper(Tracker(gone)));
  {
    AbortOnDrop guard(task);
    AbortOnDrop moved(std::move(guard));  // the moved-from guard cancels nothing
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(task.is_finished());
  }
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(gone, 1);
}

/// A task that spawns the next one from its first step, `links` deep, as the accept loop
/// spawns a task per attempt that spawns its reader at once.
asio::awaitable<void> spawn_chain(RuntimeHandle handle, int link, int links,
                                  std::shared_ptr<std::atomic<int>> reached) {
  reached->store(link);
  if (link < links) handle.spawn(spawn_chain(handle, link + 1, links, reached));
  co_return;
}

// On one thread a task started inline would run inside its spawner (and inside the
// spawner's locks); a chain of spawns from first steps would then re-enter them.
TEST(Runtime, ASpawnedTaskStartsAfterItsSpawnerMovesOnNeverInsideIt) {
  Runtime runtime = start_runtime(1);
  const RuntimeHandle handle = runtime.handle();
  const bool ran_inside = runtime.block_on([](RuntimeHandle handle) -> asio::awaitable<bool> {
    auto child_ran = std::make_shared<std::atomic<bool>>(false);
    handle.spawn([](std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<void> {
      ran->store(true);
      co_return;
    }(child_ran));
    co_return child_ran->load();
  }(handle));
  EXPECT_FALSE(ran_inside);

  auto reached = std::make_shared<std::atomic<int>>(0);
  handle.spawn(spawn_chain(handle, 1, 200, reached));
  EXPECT_TRUE(eventually([&] { return reached->load() == 200; }));
}

// The Debug build's guard against a re-entrant lock: the thread that locks a runtime
// mutex it holds dies at once, naming the mutex, instead of hanging every thread after it.
TEST(RuntimeDeathTest, LockingARuntimeMutexTheThreadHoldsAbortsNamingIt) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into Debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CheckedMutex mutex("test gate");
        std::lock_guard held(mutex);
        std::lock_guard again(mutex);
      },
      "locked the runtime mutex \"test gate\" it already holds");
  EXPECT_DEATH(
      {
        CheckedMutex mutex("test gate");
        std::lock_guard held(mutex);
        (void)mutex.try_lock();
      },
      "\"test gate\"");
  // Another thread waiting for it is ordinary contention, not re-entry.
  CheckedMutex mutex("test gate");
  std::unique_lock held(mutex);
  std::thread other([&] { std::lock_guard later(mutex); });
  std::this_thread::sleep_for(10ms);
  held.unlock();
  other.join();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
#endif
}

TEST(Runtime, ShutdownDestroysEveryTaskStillWaitingAndSpawnsNoMore) {
  std::atomic<int> gone = 0;
  std::atomic<int> parked = 0;
  auto runtime = std::make_unique<Runtime>(start_runtime(4));
  const RuntimeHandle handle = runtime->handle();
  auto [kick, kicks] = broadcast<int>(4);
  auto mutex = std::make_shared<AsyncMutex<int>>(0);
  auto held = mutex->lock_blocking();  // so that a task waits for it
  auto [answer, reply] = oneshot<int>();

  // One task per way of waiting: a timer, a channel, a broadcast, a one-shot, a mutex.
  handle.spawn([](Tracker, std::atomic<int>& parked) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    ++parked;
    co_await timer.async_wait(asio::use_awaitable);
  }(Tracker(gone), parked));
  handle.spawn([](Tracker, std::atomic<int>& parked) -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(co_await asio::this_coro::executor, 4);
    ++parked;
    co_await rx.recv();
  }(Tracker(gone), parked));
  handle.spawn(
      [](Tracker, BroadcastReceiver<int> rx, std::atomic<int>& parked) -> asio::awaitable<void> {
        ++parked;
        co_await rx.recv();
      }(Tracker(gone), std::move(kicks), parked));
  handle.spawn(
      [](Tracker, OneshotReceiver<int> rx, std::atomic<int>& parked) -> asio::awaitable<void> {
        ++parked;
        co_await rx.recv();
      }(Tracker(gone), std::move(reply), parked));
  handle.spawn([](Tracker, std::shared_ptr<AsyncMutex<int>> mutex,
                  std::atomic<int>& parked) -> asio::awaitable<void> {
    ++parked;
    auto guard = co_await mutex->lock();
  }(Tracker(gone), mutex, parked));

  ASSERT_TRUE(eventually([&] { return parked == 5 && mutex->waiters() == 1; }));
  runtime->shutdown();
  EXPECT_EQ(gone, 5);
  EXPECT_FALSE(handle.is_running());

  // The ends the dead tasks held are gone; the ones outside still work.
  EXPECT_EQ(kick.send(1), 0u);
  EXPECT_FALSE(answer.send(1));
  EXPECT_EQ(mutex->waiters(), 0u);
  held.unlock();
  EXPECT_TRUE(mutex->try_lock().has_value());

  const Task late =
      handle.spawn([](Tracker) -> asio::awaitable<void> { co_return; }(Tracker(gone)));
  EXPECT_TRUE(late.is_finished());
  EXPECT_EQ(gone, 6);  // dropped unstarted
  late.abort();        // harmless
  runtime.reset();
}

}  // namespace
}  // namespace orrvik_server::runtime

namespace orrvik_server::runtime {
namespace {

// Handles of finished and of still-suspended tasks outlive the runtime; dropping them
// afterwards touches nothing of the destroyed context (the sanitizer build checks).
TEST(Runtime, TaskHandlesMayOutliveTheRuntime) {
  Task finished;
  Task suspended;
  {
    Runtime runtime = start_runtime(1);
    finished = runtime.handle().spawn([]() -> asio::awaitable<void> { co_return; }());
    ASSERT_TRUE(eventually([&] { return finished.is_finished(); }));
    suspended = runtime.handle().spawn([]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    }());
  }
  suspended.abort();  // after shutdown: does nothing
  EXPECT_TRUE(finished.is_finished());
  finished = Task{};
  suspended = Task{};
}

}  // namespace
}  // namespace orrvik_server::runtime
