// What a peer can make the server hold, on loopback against the accept loop and `serve`:
// connections that never sign in, a flood from one address, frames over the sign-in's
// size, and a client that stops reading. The timeouts are shortened for the test; what
// is asserted is the outcome, never how fast it came.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "core/proto/client.h"
#include "core/proto/server.h"
#include "net/runtime/mutex.h"
#include "net/transport/frame.h"
#include "net/transport/quic.h"
#include "server/transport/endpoint.h"
#include "server/transport/gate.h"
#include "server/transport/serve.h"
#include "tests/core/support/temp_dir.h"
#include "tests/net/support/runtime.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/support/quic.h"
#include "tests/server/support/serve.h"

namespace orrvik_server::transport::endpoint {
namespace {

using namespace std::chrono_literals;
using orrvik_core::proto::DisconnectReason;
using testing::eventually;
using testing::WireClient;

class PeerBoundsTest : public ::testing::Test {
 protected:
  void start(SharedSetup setup, std::shared_ptr<ConnectionGate> gate) {
    setup.fingerprint = testing::test_cert().fingerprint;
    shared_ = std::make_shared<Shared>(std::move(setup),
                                       orrvik_core::session::registry::IdentityRegistry{});
    gate_ = std::move(gate);
    server_ = testing::bind_server(runtime_, testing::short_server_config());
    address_ = *server_->local_addr();
    loop_ = runtime_.handle().spawn(accept_loop(
        runtime_.handle(), *server_, [this] { return stop_.load(); },
        serve_fn(runtime_.handle(), shared_, gate_, newcomers_), gate_));
    simulation_ = std::thread([this] {
      while (!stop_.load()) {
        for (auto& request : shared_->take_chunk_requests()) {
          Served served;
          served.bytes = {1, 2, 3};
          (void)request.reply.send(std::move(served));
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  void TearDown() override {
    stop_ = true;
    if (simulation_.joinable()) simulation_.join();
    if (loop_) {
      EXPECT_TRUE(eventually([&] { return loop_->is_finished(); }, 5s));
    }
  }

  static SharedSetup small_world() {
    SharedSetup setup = testing::basic_setup();
    setup.max_players = 8;
    setup.view_distance = 1;
    setup.vertical_view_distance = 1;
    setup.mod_list.push_back({"demo", "1.0.0", {}});
    return setup;
  }

  orrvik_core::log::Capture capture_;
  runtime::Runtime runtime_ = testing::start_runtime(4);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ConnectionGate> gate_;
  // Loopback counted as any address: the test's clients all come from it.
  std::shared_ptr<Newcomers> newcomers_ = std::make_shared<Newcomers>(true);
  std::optional<quic::Endpoint> server_;
  quic::SocketAddr address_;
  std::optional<runtime::Task> loop_;
  std::atomic<bool> stop_ = false;
  std::thread simulation_;
};

TEST_F(PeerBoundsTest, SilentConnectionsAreClosedAtTheSignInDeadlineAndAFloodIsRefusedFirst) {
  SharedSetup setup = small_world();
  setup.peer_limits.handshake_timeout = 300ms;
  start(std::move(setup), ConnectionGate::make(64, 4));

  // Four connections that open their stream and say nothing (one of them sends half a
  // Hello); a fifth from the same address is refused before its handshake.
  std::vector<std::unique_ptr<WireClient>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<WireClient>(runtime_, address_));
  ASSERT_TRUE(silent[0]->write_bytes({0x00, 0x00, 0x00, 0x40, 0x00}));
  EXPECT_EQ(gate_->signing_in("127.0.0.1"), 4u);
  EXPECT_THROW((void)WireClient(runtime_, address_), std::runtime_error);

  for (auto& client : silent) {
    ASSERT_TRUE(eventually([&] { return !client->is_open(); }));
    EXPECT_TRUE(client->closed_with("sign-in took too long"));
  }
  ASSERT_TRUE(eventually([&] { return gate_->held() == 0; }));
  EXPECT_EQ(gate_->signing_in("127.0.0.1"), 0u);

  // The address may sign in again, and a client that signs in leaves the count.
  WireClient honest(runtime_, address_);
  ASSERT_TRUE(honest.authenticate(testing::person(1), "Ada")) << honest.failure;
  ASSERT_TRUE(eventually([&] { return gate_->signing_in("127.0.0.1") == 0; }));
  EXPECT_EQ(gate_->held(), 1u);
}

TEST_F(PeerBoundsTest, TheServerHoldsItsConnectionCapAtOnce) {
  start(small_world(), ConnectionGate::make(2, 16));
  WireClient first(runtime_, address_);
  WireClient second(runtime_, address_);
  EXPECT_THROW((void)WireClient(runtime_, address_), std::runtime_error);
  ASSERT_TRUE(first.join(testing::person(1), "Ada")) << first.failure;
  EXPECT_THROW((void)WireClient(runtime_, address_), std::runtime_error);  // signed in, still held
}

TEST_F(PeerBoundsTest, AFrameOverTheSignInSizeIsRefusedAfterItsHeader) {
  start(small_world(), nullptr);
  WireClient client(runtime_, address_);
  // The attack's frame: 1 MiB declared, then most of it.
  std::vector<std::uint8_t> bytes = {0x00, 0x10, 0x00, 0x00};
  bytes.resize(bytes.size() + 64 * 1024, 0x41);
  (void)client.write_bytes(bytes);
  const auto bye = client.read_until<ServerMessage::Disconnect>(4);
  ASSERT_TRUE(bye) << client.failure;
  EXPECT_EQ(bye->reason, (DisconnectReason{DisconnectReason::Rejected{
                             "peer declared a 1048576-byte message, over the 1024-byte limit"}}));
  EXPECT_TRUE(eventually([&] { return !client.is_open(); }));
}

TEST_F(PeerBoundsTest, AClientThatStopsReadingIsDisconnectedAndItsPlaceFreed) {
  // A file larger than the client's receive window and the server's send buffer together.
  orrvik_core::testing::TempDir dir;
  std::string big(8u << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng() & 0xFF);
  dir.write("big.png", big);
  SharedSetup setup = small_world();
  ASSERT_TRUE(setup.content.add_mod_with("demo", dir.path(), {}));
  const auto hash = setup.content.hash_of("demo", "big.png");
  ASSERT_TRUE(hash);
  setup.peer_limits.send_stall_timeout = 500ms;
  start(std::move(setup), nullptr);

  WireClient stalled(runtime_, address_);
  ASSERT_TRUE(stalled.join(testing::person(1), "Ada")) << stalled.failure;
  ASSERT_TRUE(eventually([&] { return shared_->online.load() == 1; }));
  // Asks for the file and never reads again.
  const orrvik_core::proto::Bytes32 wanted = *hash;
  ASSERT_TRUE(stalled.request_content({&wanted, 1}));

  ASSERT_TRUE(eventually([&] { return !stalled.is_open(); }, 30s));
  EXPECT_TRUE(stalled.closed_with("you stopped reading what the server sends"));
  EXPECT_TRUE(eventually([&] { return shared_->online.load() == 0; }));
  EXPECT_TRUE(eventually([&] { return server_->connection_count() == 0; }));
  EXPECT_TRUE(capture_.contains("client stopped reading; disconnected"));
}

TEST_F(PeerBoundsTest, OneAddressMakesItsAllowanceOfNewIdentitiesAndKnownOnesStillComeBack) {
  start(small_world(), ConnectionGate::make(64, 16));
  for (std::size_t i = 0; i < kNewIdentitiesPerAddress; ++i) {
    WireClient fresh(runtime_, address_);
    ASSERT_TRUE(fresh.authenticate(testing::person(static_cast<std::uint8_t>(i + 1)), "Fresh"))
        << i << ": " << fresh.failure;
  }
  WireClient one_more(runtime_, address_);
  EXPECT_FALSE(one_more.authenticate(testing::person(200), "Fresh"));
  const auto* bye = one_more.seen.empty()
                        ? nullptr
                        : std::get_if<ServerMessage::Disconnect>(&one_more.seen.back().value);
  ASSERT_NE(bye, nullptr) << one_more.failure;
  EXPECT_EQ(bye->reason, (DisconnectReason{DisconnectReason::KeyRefused{
                             std::string(kTooManyNewcomers)}}));

  WireClient known(runtime_, address_);
  EXPECT_TRUE(known.join(testing::person(1), "Fresh")) << known.failure;
  EXPECT_EQ(shared_->identities().lock_blocking()->key_sets().size(), kNewIdentitiesPerAddress);
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
