// The channel between plain threads: a receiver asleep in `recv` or `recv_for` is woken by
// the send or by the end it waits for, and none is lost when senders and the receiver race.
#include "net/runtime/thread_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace orrvik_server::runtime {
namespace {

using namespace std::chrono_literals;

/// How a receiver waits in the cases below: blocking, or bounded by a wait far longer than
/// the case needs (a lost wake-up shows as an `Empty` after it), for one item or for all
/// there are (the cases have at most one in the channel).
enum class Waits { Blocking, Bounded, All };

std::optional<int> receive(ThreadReceiver<int>& rx, Waits waits) {
  if (waits == Waits::Blocking) return rx.recv();
  if (waits == Waits::All) {
    std::vector<int> got;
    const std::size_t count = rx.recv_all_for(got, 60s);
    EXPECT_EQ(count, got.size());
    EXPECT_LE(got.size(), 1u);
    if (got.empty()) return std::nullopt;
    return got.front();
  }
  auto item = rx.recv_for(60s);
  if (item) return *item;
  EXPECT_EQ(item.error(), RecvError::Closed);
  return std::nullopt;
}

// The receiver is asleep before the other end acts, which stays alive after sending: a send
// gives it the item, the last sender's drop gives it the end.
TEST(ThreadChannelTest, ASleepingReceiverWakesForTheItemOrTheEnd) {
  struct Case {
    Waits waits;
    bool send;  // send 7, or drop the sender without sending
  };
  for (const Case c : {Case{Waits::Blocking, true}, Case{Waits::Blocking, false},
                       Case{Waits::Bounded, true}, Case{Waits::Bounded, false},
                       Case{Waits::All, true}, Case{Waits::All, false}}) {
    SCOPED_TRACE(::testing::Message() << "waits " << static_cast<int>(c.waits) << " send "
                                      << c.send);
    auto channel = thread_channel<int>();
    std::optional<int> got;
    std::thread receiver([&] { got = receive(channel.second, c.waits); });
    std::this_thread::sleep_for(20ms);  // long enough for the receiver to fall asleep
    if (c.send) {
      EXPECT_TRUE(channel.first.send(7));
    } else {
      channel.first.close();
    }
    receiver.join();
    EXPECT_EQ(got, c.send ? std::optional<int>(7) : std::nullopt);
  }
}

TEST(ThreadChannelTest, ABoundedWaitWithNothingSentEndsEmptyOnceTheWaitHasPassed) {
  auto [tx, rx] = thread_channel<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms), std::unexpected(RecvError::Empty));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(rx.recv_for(0ms), std::unexpected(RecvError::Empty));
  std::vector<int> got;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_all_for(got, 30ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(rx.recv_all_for(got, 0ms), 0u);
  tx.close();
  EXPECT_EQ(rx.recv_for(30ms), std::unexpected(RecvError::Closed));
  EXPECT_EQ(rx.recv_all_for(got, 30ms), 0u);
  EXPECT_TRUE(got.empty());
}

// Taking all at once appends what is there in sending order and leaves the channel empty;
// without a wait it never sleeps.
TEST(ThreadChannelTest, TakingAllAppendsEveryItemInOrder) {
  auto [tx, rx] = thread_channel<int>();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(i));
  std::vector<int> got{0};
  EXPECT_EQ(rx.recv_all_for(got, 0ms), 3u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_TRUE(tx.send(4));
  EXPECT_EQ(rx.recv_all_for(got, 10s), 1u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
}

// Two threads play ping-pong over two channels, each falling asleep for every ball while
// both channels stay open: a lost wake-up would stall the game (a bounded wait then ends
// empty). Every ball comes back in order.
TEST(ThreadChannelTest, PingPongLosesNoWakeUp) {
  constexpr int kBalls = 5000;
  for (const Waits waits : {Waits::Blocking, Waits::Bounded, Waits::All}) {
    SCOPED_TRACE(::testing::Message() << "waits " << static_cast<int>(waits));
    auto ping = thread_channel<int>();
    auto pong = thread_channel<int>();
    std::thread other([&] {
      while (const std::optional<int> ball = receive(ping.second, waits)) {
        if (!pong.first.send(*ball)) return;
      }
    });
    int back = 0;
    for (int ball = 0; ball < kBalls; ++ball) {
      EXPECT_TRUE(ping.first.send(ball));
      const std::optional<int> got = receive(pong.second, waits);
      if (got != ball) {
        ADD_FAILURE() << "ball " << ball << " came back as " << got.value_or(-1);
        break;
      }
      ++back;
    }
    ping.first.close();
    other.join();
    EXPECT_EQ(back, kBalls);
  }
}

}  // namespace
}  // namespace orrvik_server::runtime
