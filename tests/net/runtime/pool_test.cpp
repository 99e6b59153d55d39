// The runtime's pool for blocking work and its bounded shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/base/log.h"
#include "net/runtime/runtime.h"
#include "tests/core/support/panic_capture.h"
#include "tests/net/support/runtime.h"
#include "tests/server/support/threads.h"

namespace orrvik_server::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::threads_named;

// A name no other test's threads carry, cut as Linux cuts it.
constexpr std::string_view kName = "orrvik-pool-test";
constexpr std::string_view kCut = "orrvik-pool-tes";

Runtime start_pooled(std::size_t blocking) {
  auto runtime = Runtime::start_with_pool(kName, 2, blocking);
  if (!runtime) throw std::runtime_error(runtime.error().message());
  return std::move(*runtime);
}

TEST(BlockingPool, RunsWorkOnThreadsOfTheRuntimesNameStartedAsWorkComes) {
  Runtime runtime = start_pooled(3);
  // The workers only, until work comes (each names itself as it starts).
  EXPECT_TRUE(eventually([] { return threads_named(kCut) == 2; }));
  std::promise<std::string> name;
  ASSERT_TRUE(runtime.handle().spawn_blocking([&] {
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  }));
  EXPECT_EQ(name.get_future().get(), kCut);
  EXPECT_EQ(threads_named(kCut), 3u);
  runtime.shutdown();
  EXPECT_EQ(threads_named(kCut), 0u);
}

TEST(BlockingPool, NeverStartsMoreThreadsThanItsLimit) {
  Runtime runtime = start_pooled(2);
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(runtime.handle().spawn_blocking([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      ++done;
    }));
  }
  ASSERT_TRUE(eventually([&] { return done.load() == 6; }));
  // At most two at once: under load the first thread may finish every job before the
  // second one starts, so fewer is no fault.
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(threads_named(kCut), 4u);  // two workers, at most two pool threads
}

TEST(BlockingPool, ABoundedShutdownAbandonsWorkStillRunningAndDropsQueuedWork) {
  Runtime runtime = start_pooled(1);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> started = false;
  ASSERT_TRUE(runtime.handle().spawn_blocking([release, &started] {
    started = true;
    while (!release->load()) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(runtime.handle().spawn_blocking([queued_ran] { *queued_ran = true; }));
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  const auto begun = std::chrono::steady_clock::now();
  runtime.shutdown_timeout(100ms);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2s);
  // The abandoned job's thread runs on, no longer under the runtime's name.
  EXPECT_EQ(threads_named(kCut), 0u);
  EXPECT_EQ(threads_named("abandoned-job"), 1u);
  EXPECT_FALSE(runtime.handle().spawn_blocking([] {}));

  release->store(true);
  EXPECT_TRUE(eventually([&] { return threads_named("abandoned-job") == 0; }));
  EXPECT_FALSE(queued_ran->load());
}

TEST(BlockingPool, AThrowingJobPanicsIsLoggedAndItsThreadGoesOn) {
  Runtime runtime = start_pooled(1);
  for (const auto& thrown : orrvik_core::testing::thrown_kinds()) {
    SCOPED_TRACE(thrown.kind);
    orrvik_core::log::Capture capture;
    orrvik_core::testing::PanicCapture panics;
    ASSERT_TRUE(runtime.handle().spawn_blocking(thrown.raise));
    std::promise<void> after;
    ASSERT_TRUE(runtime.handle().spawn_blocking([&] { after.set_value(); }));
    EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(orrvik_core::testing::one_panic(panics.reports(), thrown.message,
                                                "net/runtime/runtime.cpp"));
    EXPECT_TRUE(capture.contains("blocking work failed error=\"" + thrown.message + "\""));
  }
}

TEST(BlockingPool, ARuntimeWithoutAPoolRefusesBlockingWork) {
  Runtime runtime = testing::start_runtime(1);
  EXPECT_FALSE(runtime.handle().spawn_blocking([] {}));
}

}  // namespace
}  // namespace orrvik_server::runtime
