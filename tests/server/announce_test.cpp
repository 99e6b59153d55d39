#include "server/announce.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>

#include "core/base/log.h"
#include "core/proto/discover.h"
#include "tests/core/support/panic_capture.h"

namespace orrvik_server::announce {
namespace {

using namespace std::chrono_literals;
using orrvik_core::discover::Beacon;

// Quick beacons for tests: every 20 ms.
const Pacing kFast{5ms, 4};

/// A UDP socket on 127.0.0.1 at an ephemeral port that waits at most a second per datagram.
class Receiver {
 public:
  Receiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    const timeval wait{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Receiver() { ::close(fd_); }

  std::uint16_t port() const { return port_; }
  Destination destination() const { return {"127.0.0.1", port_}; }

  /// The next datagram that arrives, decoded; none after a second without one, or when it
  /// does not decode.
  std::optional<Beacon> next() {
    std::array<std::uint8_t, 512> buffer{};
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    return Beacon::decode(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(Announcer, SendsTheTrimmedNameAndTheLivePlayerCount) {
  Receiver receiver;
  auto online = std::make_shared<std::atomic<std::uint32_t>>(3);
  auto announcer =
      Announcer::start_to("  Ann's world ", 47811, {online, 8}, {receiver.destination()}, kFast);
  ASSERT_TRUE(announcer);
  const auto first = receiver.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Beacon{"Ann's world", 90, 47811, 3, 8}));

  online->store(5);
  // Beacons already on their way may still carry the old count.
  std::optional<Beacon> later;
  for (int i = 0; i < 20 && (!later || later->players != 5); ++i) later = receiver.next();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->players, 5);
  announcer->shutdown();
}

TEST(Announcer, CountsAboveTheFieldAreCapped) {
  Receiver receiver;
  auto online = std::make_shared<std::atomic<std::uint32_t>>(70000);
  auto announcer = Announcer::start_to("Big", 1, {online, 100000}, {receiver.destination()}, kFast);
  ASSERT_TRUE(announcer);
  const auto beacon = receiver.next();
  ASSERT_TRUE(beacon);
  EXPECT_EQ(beacon->players, 65535);
  EXPECT_EQ(beacon->max_players, 65535);
}

TEST(Announcer, BeaconsFollowAboutOneIntervalApart) {
  Receiver receiver;
  auto online = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto announcer = Announcer::start_to("Paced", 1, {online, 8}, {receiver.destination()},
                                       Pacing{10ms, 10});  // 100 ms apart
  ASSERT_TRUE(announcer);
  ASSERT_TRUE(receiver.next());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(receiver.next());
  ASSERT_TRUE(receiver.next());
  // Two intervals: not a burst (a loop that skipped its wait would take ~0 ms).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(Announcer, RefusedNamesStartNothing) {
  orrvik_core::log::Capture capture;
  auto online = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::string fifty;
  for (int i = 0; i < 25; ++i) fifty += "\u00e9";
  for (const std::string& name : {std::string(49, 'n'), fifty, std::string("  ")}) {
    EXPECT_FALSE(Announcer::start_to(name, 1, {online, 8}, {}, kFast)) << name;
  }
  EXPECT_EQ(capture.count("warning not announcing this world on the network err=\"a server "
                          "name must be 1 to 48 printable characters\""),
            3u);
  EXPECT_TRUE(Announcer::start_to(std::string(48, 'n'), 1, {online, 8}, {}, kFast));
}

TEST(Announcer, AnUnreachableDestinationDoesNotStopTheOthers) {
  orrvik_core::log::Capture capture;
  Receiver receiver;
  auto online = std::make_shared<std::atomic<std::uint32_t>>(1);
  auto announcer = Announcer::start_to(
      "Mixed", 1, {online, 8},
      {{"::1", receiver.port()}, {"not an address", 9}, receiver.destination()}, kFast);
  ASSERT_TRUE(announcer);
  ASSERT_TRUE(receiver.next());
  ASSERT_TRUE(receiver.next());
  announcer->shutdown();
  const std::string v6 = "debug a beacon did not go out err=";
  EXPECT_GE(capture.count("to=[::1]:" + std::to_string(receiver.port())), 2u);
  EXPECT_GE(capture.count("to=\"not an address:9\""), 2u);
  EXPECT_GE(capture.count(v6), 4u);
}

TEST(Announcer, AThreadThatThrowsPanicsAndShutdownWarnsOfIt) {
  auto online = std::make_shared<std::atomic<std::uint32_t>>(0);
  for (const auto& thrown : orrvik_core::testing::thrown_kinds()) {
    SCOPED_TRACE(thrown.kind);
    orrvik_core::log::Capture capture;
    orrvik_core::testing::PanicCapture panics;
    Pacing pacing = kFast;
    pacing.after_pass = thrown.raise;
    auto announcer = Announcer::start_to("Faulty", 1, {online, 8}, {}, pacing);
    ASSERT_TRUE(announcer);
    const auto reports = panics.wait_for(1);
    announcer->shutdown();
    EXPECT_TRUE(orrvik_core::testing::one_panic(reports, thrown.message, "server/announce.cpp"));
    EXPECT_EQ(capture.count("warning the announcer thread panicked"), 1u);
  }
}

TEST(Announcer, ShutdownIsPromptAndIdempotent) {
  auto online = std::make_shared<std::atomic<std::uint32_t>>(0);
  // The program's own pacing: about a second between beacons.
  auto announcer = Announcer::start_to("Quiet", 1, {online, 8}, {}, Pacing{});
  ASSERT_TRUE(announcer);
  std::this_thread::sleep_for(20ms);  // the thread is in its wait now
  const auto start = std::chrono::steady_clock::now();
  announcer->shutdown();
  // Within one 50 ms step (with room for a loaded machine), not the rest of the second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
  announcer->shutdown();
  std::move(*announcer).stop();
  // The thread held the only other handle on the count: it was released with the thread.
  EXPECT_EQ(online.use_count(), 1);
}

}  // namespace
}  // namespace orrvik_server::announce
