// A server that never answers: connecting gives up after the handshake limit, and stopping
// the runtime leaves none of its threads; opening a connection handle does the same. Slow (ten
// seconds): ctest runs it on its own, beside the other tests.
#include <gtest/gtest.h>

#include <chrono>

#include "client/net/connect.h"
#include "client/net/connection.h"
#include "tests/core/support/temp_dir.h"
#include "tests/net/support/runtime.h"
#include "tests/net/support/udp.h"
#include "tests/server/support/threads.h"

namespace client::net {
namespace {

using namespace std::chrono_literals;

TEST(SilentServer, ConnectingGivesUpAfterTenSecondsAndLeavesNoNetworkThread) {
  const orrvik_server::testing::SilentUdp silent;  // never reads or answers
  const quic::SocketAddr server = silent.at();

  auto runtime = start_runtime();
  ASSERT_TRUE(runtime);
  // Each thread names itself as it starts.
  EXPECT_TRUE(orrvik_server::testing::eventually(
      [] { return orrvik_server::testing::threads_named("orrvik-client-n") == kRuntimeWorkers; }));
  const auto begun = std::chrono::steady_clock::now();
  auto connected = runtime->block_on(connect(server, std::nullopt));
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(),
            "could not connect to " + server.to_string() +
                ": no answer within 10 seconds. Check the address and port, and that the "
                "server is running.");
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 11s);
  stop_runtime(*runtime);
  EXPECT_EQ(orrvik_server::testing::threads_named("orrvik-client-n"), 0u);
}

TEST(SilentServer, OpeningGivesUpAfterTenSecondsAndLeavesNoNetworkThread) {
  const orrvik_server::testing::SilentUdp silent;  // never reads or answers
  const quic::SocketAddr server = silent.at();
  orrvik_core::testing::TempDir dir;

  const auto begun = std::chrono::steady_clock::now();
  auto opened = Connection::open_impaired(
      server, orrvik_core::identity::Identity::from_seed(std::array<std::uint8_t, 32>{4}), "quiet",
      cache::ContentCache::open(dir.path() / "content").value(), dir.path() / "known-hosts", {});
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(opened);
  ASSERT_TRUE(opened.error().is<net_error::Connect>());
  EXPECT_EQ(opened.error().message(),
            "could not connect to " + server.to_string() +
                ": no answer within 10 seconds. Check the address and port, and that the "
                "server is running.");
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 11s);
  EXPECT_EQ(orrvik_server::testing::threads_named("orrvik-client-n"), 0u);
}

}  // namespace
}  // namespace client::net
