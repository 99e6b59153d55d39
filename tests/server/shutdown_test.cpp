#include "server/shutdown.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/base/log.h"

namespace orrvik_server::shutdown {
namespace {

// The handler is process-wide and installed once, so one test walks the whole life of it.
TEST(Shutdown, SignalsBecomeMessagesAndASecondInstallKeepsWaitingForASignal) {
  orrvik_core::log::Capture capture;
  Signal signal = listen();
  EXPECT_FALSE(capture.contains("could not install shutdown handler"));

  // Each of the three signals is caught and ends one wait; the process lives on.
  for (int s : {SIGHUP, SIGINT, SIGTERM}) {
    ASSERT_EQ(::kill(::getpid(), s), 0);
    signal.wait();
  }
  // Two signals together leave two messages; the first wait takes one, a timed wait the
  // other, and a further timed wait runs out.
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGTERM);
  signal.wait();
  EXPECT_TRUE(signal.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(20)));

  // A second install is refused with the warning, and its wait does not return at once:
  // it waits for a signal that reaches its own thread.
  Signal second = listen();
  EXPECT_TRUE(capture.contains(
      "could not install shutdown handler: a shutdown handler is already installed"));
  // Without a handler of its own a timed wait runs out instead of returning at once.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(second.wait_for(std::chrono::milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
  std::atomic<bool> returned = false;
  const pthread_t waiter = ::pthread_self();
  std::thread poker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    while (!returned.load()) {
      ::pthread_kill(waiter, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  second.wait();
  returned = true;
  poker.join();
}

}  // namespace
}  // namespace orrvik_server::shutdown
