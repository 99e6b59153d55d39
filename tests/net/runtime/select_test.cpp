// The interval and waiting on several sources at once.
#include "net/runtime/select.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "net/runtime/broadcast.h"
#include "net/runtime/channel.h"
#include "net/runtime/interval.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::runtime {
namespace {

using testing::eventually;
using namespace std::chrono_literals;
using Clock = Interval::Clock;

TEST(Interval, ALateTickPushesTheNextOneBackAFullPeriod) {
  const Clock::time_point t0{};
  struct Case {
    Clock::duration taken_after;  // how long after its deadline the tick was taken
    Clock::time_point next;
  };
  const Case cases[] = {
      {0ms, t0 + 50ms},     // on time
      {5ms, t0 + 50ms},     // within the slack of a timer's wake-up
      {6ms, t0 + 56ms},     // late: a full period after the tick
      {130ms, t0 + 180ms},  // missed ticks are not made up in a burst
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Interval::next_deadline(t0, t0 + c.taken_after, 50ms), c.next);
  }
}

constexpr Clock::duration kPeriod = 40ms;

TEST(Interval, TicksAtOnceThenEveryPeriodAndDelaysAfterALateOne) {
  Runtime runtime = testing::start_runtime(1);
  const auto gaps = runtime.block_on([]() -> asio::awaitable<std::vector<Clock::duration>> {
    Interval interval(kPeriod);
    const auto start = Clock::now();
    std::vector<Clock::time_point> at;
    for (int i = 0; i < 4; ++i) {
      if (i == 2) std::this_thread::sleep_for(2 * kPeriod + 20ms);  // miss two ticks
      co_await interval.tick();
      at.push_back(Clock::now());
    }
    co_return std::vector<Clock::duration>{at[0] - start, at[1] - at[0], at[3] - at[2]};
  }());
  EXPECT_LT(gaps[0], kPeriod * 3 / 4);  // the first tick is due at once
  EXPECT_GE(gaps[1], kPeriod - 1ms);    // then one period later
  // After the late tick the next comes a period later, not at once to catch up.
  EXPECT_GE(gaps[2], kPeriod * 3 / 4);
}

class SelectTest : public ::testing::Test {
 protected:
  Runtime runtime_ = testing::start_runtime(4);
};

// Two sources that are always ready: neither is preferred.
TEST_F(SelectTest, AlwaysReadySourcesAreTakenAboutEqually) {
  const auto counts = runtime_.block_on([]() -> asio::awaitable<std::array<int, 2>> {
    const auto executor = co_await asio::this_coro::executor;
    auto [tx_a, rx_a] = channel<int>(executor, 4);
    auto [tx_b, rx_b] = channel<int>(executor, 4);
    for (int i = 0; i < 4; ++i) {
      tx_a.try_send(i);
      tx_b.try_send(i);
    }
    Select select(12345, rx_a, rx_b);
    std::array<int, 2> counts{};
    for (int round = 0; round < 2000; ++round) {
      const auto item = co_await select.next();
      ++counts[item.index()];
      (item.index() == 0 ? tx_a : tx_b).try_send(round);  // keep both full
    }
    co_return counts;
  }());
  EXPECT_GT(counts[0], 850);
  EXPECT_GT(counts[1], 850);
}

TEST_F(SelectTest, WaitsForWhicheverSourceBecomesReady) {
  auto [kick, kicks] = broadcast<int>(8);
  const auto taken = runtime_.block_on(
      [](BroadcastSender<int> kick,
         BroadcastReceiver<int> kicks) -> asio::awaitable<std::vector<std::size_t>> {
        const auto executor = co_await asio::this_coro::executor;
        auto [tx, inbox] = channel<int>(executor, 4);
        Interval tick(30ms, Clock::now() + 1h);  // far off: must not fire
        Select select(7, tick, inbox, kicks);
        std::thread sender([&] {
          std::this_thread::sleep_for(10ms);
          tx.try_send(1);
          std::this_thread::sleep_for(10ms);
          kick.send(2);
        });
        std::vector<std::size_t> taken;
        taken.push_back((co_await select.next()).index());
        taken.push_back((co_await select.next()).index());
        sender.join();
        // With both senders gone each source reports its end.
        { auto gone = std::move(tx); }
        { auto gone = std::move(kick); }
        select.set_enabled(0, false);
        // An ended source stays ready; its item is the end each time.
        for (int i = 0; i < 4; ++i) {
          const auto item = co_await select.next();
          const bool end =
              item.index() == 1 ? !std::get<1>(item).has_value() : std::get<2>(item).index() == 2;
          taken.push_back(end ? 9 : item.index());
        }
        co_return taken;
      }(std::move(kick), std::move(kicks)));
  EXPECT_EQ(taken, (std::vector<std::size_t>{1, 2, 9, 9, 9, 9}));  // item, broadcast, ends
}

TEST_F(SelectTest, AnIntervalWakesTheSelectAndADisabledSourceIsPassedOver) {
  const auto result = runtime_.block_on([]() -> asio::awaitable<std::pair<std::size_t, int>> {
    const auto executor = co_await asio::this_coro::executor;
    auto [tx, inbox] = channel<int>(executor, 4);
    tx.try_send(9);
    Interval tick(20ms, Clock::now() + 20ms);
    Select select(1, tick, inbox);
    select.set_enabled(1, false);  // the item waits in the inbox
    const auto first = (co_await select.next()).index();
    select.set_enabled(1, true);
    const auto second = co_await select.next();
    co_return std::pair{first, second.index() == 1 ? *std::get<1>(second) : -1};
  }());
  EXPECT_EQ(result.first, 0u);
  EXPECT_EQ(result.second, 9);
}

TEST_F(SelectTest, ABroadcastLagIsAnItemOfItsOwn) {
  auto [tx, rx] = broadcast<int>(2);
  for (int i = 0; i < 5; ++i) tx.send(i);
  const auto item =
      runtime_.block_on([](BroadcastReceiver<int>& rx) -> asio::awaitable<Broadcasted<int>> {
        Select select(3, rx);
        co_return std::get<0>(co_await select.next());
      }(rx));
  EXPECT_EQ(item, (Broadcasted<int>(std::in_place_index<1>, Lagged{3})));
}

TEST_F(SelectTest, CancellingAWaitingSelectTakesNothing) {
  auto [kick, kicks] = broadcast<int>(4);
  const Task waiting =
      runtime_.handle().spawn([](BroadcastReceiver<int>& kicks) -> asio::awaitable<void> {
        Interval tick(1h, Clock::now() + 1h);
        Select select(5, tick, kicks);
        co_await select.next();
      }(kicks));
  std::this_thread::sleep_for(10ms);
  waiting.abort();
  ASSERT_TRUE(eventually([&] { return waiting.is_finished(); }));
  kick.send(1);
  EXPECT_EQ(kicks.try_recv(), (Broadcasted<int>(std::in_place_index<0>, 1)));
}

}  // namespace
}  // namespace orrvik_server::runtime
