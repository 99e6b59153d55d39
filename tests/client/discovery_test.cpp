// The local-network listener: what it lists from the beacons it hears, for how long, in
// which order, and how its table of 50 senders fills. These tests listen on a loopback
// port of their own; the one on the real discovery port is in discovery_port_test.cpp.
#include "client/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "client/shell/entry.h"
#include "core/proto/discover.h"
#include "tests/client/support/crash_log.h"
#include "tests/core/support/panic_capture.h"
#include "tests/net/support/runtime.h"

namespace client::discovery {
namespace {

using namespace std::chrono_literals;
using orrvik_server::SocketAddr;
using orrvik_server::testing::eventually;
using Clock = Discovery::Clock;
using client::testing::CrashLog;
using client::testing::lines_of;

std::vector<std::uint8_t> beacon(std::string name, std::uint16_t game_port,
                                 std::uint32_t protocol = 90, std::uint16_t players = 1,
                                 std::uint16_t max_players = 8) {
  const orrvik_core::discover::Beacon b{std::move(name), protocol, game_port, players, max_players};
  return *b.encode();
}

/// A UDP socket bound to `ip` and a free port.
int udp_socket(const char* ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("could not bind a test socket");
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

/// A listener on a loopback socket of its own, as `Discovery::start` makes it; its port.
std::optional<Discovery> listen_on_loopback(Discovery::Now now, std::uint16_t& port) {
  const int fd = udp_socket("127.0.0.1");
  port = port_of(fd);
  timeval timeout{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return Discovery::listening_on(fd, std::move(now));
}

/// Sends one datagram from a socket of its own on 127.0.0.1 to `port` there.
void send_once(std::uint16_t port, const std::vector<std::uint8_t>& datagram) {
  const int fd = udp_socket("127.0.0.1");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

/// A clock that throws what `raise` throws.
Discovery::Now failing_clock(std::function<void()> raise) {
  return [raise = std::move(raise)]() -> Clock::time_point {
    raise();
    return {};
  };
}

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() {
    discovery_ = listen_on_loopback([now = now_] { return Clock::time_point(*now); }, port_);
  }
  ~DiscoveryTest() override {
    for (const auto& [ip, fd] : senders_) ::close(fd);
  }

  /// Sends `datagram` to the listener from `ip` (a loopback address) and a port of its own.
  void send_from(const std::string& ip, const std::vector<std::uint8_t>& datagram) {
    auto& fd = senders_[ip];
    if (fd == 0) fd = udp_socket(ip.c_str());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  /// Waits until `count` worlds are listed; the list then.
  std::vector<Found> listed(std::size_t count) {
    std::vector<Found> worlds;
    EXPECT_TRUE(eventually([&] { return (worlds = discovery_->worlds()).size() == count; }, 5s))
        << "listed " << worlds.size();
    return worlds;
  }
  void advance(Clock::duration by) { now_->store(now_->load() + by); }

  std::shared_ptr<std::atomic<Clock::duration>> now_ =
      std::make_shared<std::atomic<Clock::duration>>(Clock::duration(1h));
  std::uint16_t port_ = 0;
  std::optional<Discovery> discovery_;
  std::map<std::string, int> senders_;
};

TEST_F(DiscoveryTest, AWorldIsListedAtItsSendersAddressWithTheAnnouncedGamePort) {
  ASSERT_TRUE(discovery_);
  send_from("127.0.0.5", beacon("Home", 47811, 90, 3, 10));
  const auto worlds = listed(1);
  ASSERT_EQ(worlds.size(), 1u);
  EXPECT_EQ(worlds[0], (Found{"Home", SocketAddr::v4({127, 0, 0, 5}, 47811), 3, 10, true}));
}

TEST_F(DiscoveryTest, OneWorldPerGamePortAndRepeatedBeaconsRefreshTheirEntry) {
  send_from("127.0.0.5", beacon("A", 1000, 90, 1));
  send_from("127.0.0.5", beacon("B", 2000));
  listed(2);
  send_from("127.0.0.5", beacon("A", 1000, 90, 7));
  std::vector<Found> worlds;
  ASSERT_TRUE(eventually([&] {
    worlds = discovery_->worlds();
    return worlds.size() == 2 && worlds[0].players == 7;
  }));
  EXPECT_EQ(worlds[1].name, "B");
}

TEST_F(DiscoveryTest, AWorldIsListedFor3Point5SecondsAfterItsLastBeacon) {
  send_from("127.0.0.5", beacon("Home", 47811));
  listed(1);
  advance(3400ms);
  EXPECT_EQ(discovery_->worlds().size(), 1u);
  advance(200ms);  // 3.6 s
  EXPECT_TRUE(discovery_->worlds().empty());
  send_from("127.0.0.5", beacon("Home", 47811));  // back again
  listed(1);
}

TEST_F(DiscoveryTest, AnotherProtocolIsListedAsIncompatible) {
  send_from("127.0.0.5", beacon("Old", 1, 89));
  const auto worlds = listed(1);
  ASSERT_EQ(worlds.size(), 1u);
  EXPECT_FALSE(worlds[0].compatible);
}

TEST_F(DiscoveryTest, WorldsAreSortedByNameBytesThenByAddress) {
  send_from("127.0.0.9", beacon("beta", 1));
  send_from("127.0.0.9", beacon("alpha", 2));
  send_from("127.0.0.9", beacon("Alpha", 3));
  send_from("127.0.0.10", beacon("same", 5));
  send_from("127.0.0.9", beacon("same", 6));
  send_from("127.0.0.9", beacon("same", 4));
  const auto worlds = listed(6);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& w : worlds) order.emplace_back(w.name, w.addr.text());
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{{"Alpha", "127.0.0.9:3"},
                                                                     {"alpha", "127.0.0.9:2"},
                                                                     {"beta", "127.0.0.9:1"},
                                                                     {"same", "127.0.0.9:4"},
                                                                     {"same", "127.0.0.9:6"},
                                                                     {"same", "127.0.0.10:5"}}));
}

TEST_F(DiscoveryTest, WhatIsNotABeaconIsIgnored) {
  auto long_one = beacon("Home", 1);
  long_one.resize(600, 'x');  // cut to 512 bytes, and then not a beacon
  auto short_one = beacon("Home", 2);
  short_one.pop_back();
  auto bad_magic = beacon("Home", 3);
  bad_magic[0] ^= 1;
  for (const auto& datagram : {long_one, short_one, bad_magic, std::vector<std::uint8_t>{}}) {
    send_from("127.0.0.5", datagram);
  }
  send_from("127.0.0.5", beacon("Fine", 4));  // sent last: once it shows, the rest were read
  const auto worlds = listed(1);
  ASSERT_EQ(worlds.size(), 1u);
  EXPECT_EQ(worlds[0].name, "Fine");
}

TEST_F(DiscoveryTest, DroppingReturnsWithinAboutOneReceiveTimeout) {
  std::this_thread::sleep_for(50ms);  // the listener is waiting in its receive by now
  const auto begun = Clock::now();
  discovery_.reset();
  EXPECT_LT(Clock::now() - begun, 400ms);
}

TEST(DiscoveryFault, AFaultInTheListeningThreadPanicsAndEndsItWithAnEmptyList) {
  for (const auto& thrown : orrvik_core::testing::thrown_kinds()) {
    SCOPED_TRACE(thrown.kind);
    orrvik_core::testing::PanicCapture panics;
    std::uint16_t port = 0;
    auto discovery = listen_on_loopback(failing_clock(thrown.raise), port);
    ASSERT_TRUE(discovery);
    send_once(port, beacon("Home", 1));
    const auto reports = panics.wait_for(1);
    EXPECT_TRUE(orrvik_core::testing::one_panic(reports, thrown.message, "client/discovery.cpp"));
    // The clock failed with the table held: the table is poisoned and nothing is listed.
    EXPECT_TRUE(discovery->worlds().empty());
    const auto begun = Clock::now();
    discovery.reset();
    EXPECT_LT(Clock::now() - begun, 400ms);
    EXPECT_EQ(panics.reports().size(), 1u);
  }
}

// A listening thread that panics in the client process leaves its crash record.
TEST_F(CrashLog, APanickingListenerAppendsOneCrashBlock) {
  EXPECT_EXIT(
      {
        log_panics_to(crash);
        std::uint16_t port = 0;
        auto discovery = listen_on_loopback(
            failing_clock([] { throw std::runtime_error("the clock went away"); }), port);
        send_once(port, beacon("Home", 1));
        // The record is written on the listening thread; the child waits for it.
        for (int i = 0; i < 500 && crash_text().empty(); ++i) std::this_thread::sleep_for(10ms);
        discovery.reset();
        std::exit(crash_text().empty() ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "panicked at .*client/discovery.cpp:.*\n.*the clock went away");
  const std::string text = crash_text();
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 5u) << text;
  EXPECT_TRUE(lines[0].starts_with("---- Orrvik 0.4.2 on linux x86_64 at unix ")) << lines[0];
  EXPECT_EQ(lines[1], "the clock went away");
  EXPECT_TRUE(lines[2].starts_with("at ") &&
              lines[2].find("client/discovery.cpp:") != std::string::npos)
      << lines[2];
  EXPECT_FALSE(lines[3].empty());  // the first frame of the backtrace
  EXPECT_TRUE(text.ends_with("\n\n"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string()), 1);
}

TEST_F(DiscoveryTest, AFullTableRefreshesKnownSendersAndTakesNewOnesOnlyInPlaceOfLongSilence) {
  for (std::uint16_t port = 1; port <= 50; ++port) send_from("127.0.0.5", beacon("w", port));
  listed(50);
  advance(10s);                            // every entry stale now, but still holding its place
  send_from("127.0.0.5", beacon("w", 1));  // known: refreshed
  listed(1);
  send_from("127.0.0.6", beacon("new", 1));  // takes the place silent longest
  const auto worlds = listed(2);
  ASSERT_EQ(worlds.size(), 2u);
  EXPECT_EQ(worlds[0].name, "new");
}

// The table rule by itself: with 50 entries heard within 3.5 s a newcomer is dropped; the
// place of one silent longer than that is given up for it.
TEST(DiscoveryTable, ANewSenderTakesOnlyTheOldestPlaceAndOnlyWhenItIsStale) {
  const Clock::time_point t0(1h);
  Discovery::Table table;
  const auto found = [](std::uint8_t host, std::uint16_t port) {
    return Found{"w", SocketAddr::v4({10, 0, 0, host}, port), 0, 0, true};
  };
  for (std::uint16_t i = 0; i < kMaxSenders; ++i) enter(table, found(1, i), t0 + i * 10ms);
  ASSERT_EQ(table.size(), kMaxSenders);

  struct Case {
    const char* name;
    Clock::duration after;  // since the oldest entry was heard
    bool taken;
  };
  const Case cases[] = {
      {"oldest heard 3.4 s ago", 3400ms, false},
      {"oldest heard exactly 3.5 s ago", 3500ms, false},
      {"oldest heard 3.6 s ago", 3600ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Discovery::Table copy = table;
    enter(copy, found(2, 1), t0 + c.after);
    EXPECT_EQ(copy.size(), kMaxSenders);
    EXPECT_EQ(copy.contains(found(2, 1).addr), c.taken);
    EXPECT_EQ(copy.contains(found(1, 0).addr), !c.taken);  // the oldest
    EXPECT_TRUE(copy.contains(found(1, 1).addr));          // the next oldest stays
  }
  enter(table, found(1, 7), t0 + 1s);  // a known sender is refreshed in a full table
  EXPECT_EQ(table.at(found(1, 7).addr).at, t0 + 1s);
}

}  // namespace
}  // namespace client::discovery
