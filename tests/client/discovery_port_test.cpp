// The listener on the real discovery port, fed by the engine's announcer. ctest runs these
// on their own, holding the port (RESOURCE_LOCK), since only one listener can hear it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "client/discovery.h"
#include "core/proto/discover.h"
#include "server/announce.h"
#include "tests/net/support/runtime.h"
#include "tests/server/support/threads.h"

namespace client::discovery {
namespace {

using namespace std::chrono_literals;
using orrvik_server::testing::eventually;

TEST(DiscoveryOnPort, HearsTheAnnouncerOfAWorldOnThisHost) {
  auto discovery = Discovery::start();
  ASSERT_TRUE(discovery);
  // The thread names itself as it starts.
  EXPECT_TRUE(
      eventually([] { return orrvik_server::testing::threads_named("orrvik-discover") == 1; }));

  auto online = std::make_shared<std::atomic<std::uint32_t>>(2);
  auto announcer = orrvik_server::announce::Announcer::start_to(
      "Loopback world", 47999, {online, 12},
      {{"127.0.0.1", orrvik_core::discover::kDiscoveryPort}});
  ASSERT_TRUE(announcer);
  std::vector<Found> worlds;
  ASSERT_TRUE(eventually([&] { return !(worlds = discovery->worlds()).empty(); }, 5s));
  EXPECT_EQ(worlds[0], (Found{"Loopback world",
                              orrvik_server::SocketAddr::v4({127, 0, 0, 1}, 47999), 2, 12, true}));
  std::move(*announcer).stop();

  const auto begun = std::chrono::steady_clock::now();
  discovery.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 400ms);
  EXPECT_EQ(orrvik_server::testing::threads_named("orrvik-discover"), 0u);
}

TEST(DiscoveryOnPort, ASecondListenerSharesThePortThroughAddressReuse) {
  auto first = Discovery::start();
  ASSERT_TRUE(first);
  // SO_REUSEADDR lets a second UDP socket bind the port (the kernel hands unicast
  // datagrams to one of them); the listener never fails just because another runs.
  auto second = Discovery::start();
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace client::discovery
