// The channel between plain threads: a receiver asleep in `recv` or `recv_for` is woken by
// the send or by the end it waits for, and none is lost when senders and the receiver race.
#include "net/runtime/thread_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace orrvik_server::runtime {
namespace {

using namespace std::chrono_literals;

/// How a receiver waits in the cases below: blocking, or bounded by a wait far longer than
/// the case needs (a lost wake-up shows as an `Empty` after it).
enum class Waits { Blocking, Bounded };

std::optional<int> receive(ThreadReceiver<int>& rx, Waits waits) {
  if (waits == Waits::Blocking) return rx.recv();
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
                       Case{Waits::Bounded, true}, Case{Waits::Bounded, false}}) {
    SCOPED_TRACE(::testing::Message() << "bounded " << (c.waits == Waits::Bounded) << " send "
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
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms), std::unexpected(RecvError::Empty));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(rx.recv_for(0ms), std::unexpected(RecvError::Empty));
  tx.close();
  EXPECT_EQ(rx.recv_for(30ms), std::unexpected(RecvError::Closed));
}

// Two threads play ping-pong over two channels, each falling asleep for every ball while
// both channels stay open: a lost wake-up would stall the game (a bounded wait then ends
// empty). Every ball comes back in order.
TEST(ThreadChannelTest, PingPongLosesNoWakeUp) {
  constexpr int kBalls = 5000;
  for (const Waits waits : {Waits::Blocking, Waits::Bounded}) {
    SCOPED_TRACE(::testing::Message() << "bounded " << (waits == Waits::Bounded));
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
