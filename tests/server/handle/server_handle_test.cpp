// The running engine: start on a chosen port, the threads it leaves running, shutdown,
// stop and drop, the failures that release everything, a simulation that ends on its own,
// and the remote console's stop.
#include "server/handle/server_handle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/little_endian.h"
#include "core/base/processors.h"
#include "net/runtime/runtime.h"
#include "server/endpoint/shared.h"
#include "server/sim/simulation.h"
#include "tests/core/support/panic_capture.h"
#include "tests/server/handle/start_fixture.h"
#include "tests/server/support/console.h"
#include "tests/server/support/serve.h"
#include "tests/server/support/threads.h"

namespace orrvik_server::handle {
namespace {

namespace persist = orrvik_core::persist;
using namespace std::chrono_literals;
using orrvik_server::testing::eventually;
using orrvik_server::testing::has_thread;

/// A socket of `type` bound to a free loopback port, closed when dropped.
class HeldPort {
 public:
  explicit HeldPort(int type) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in `sa` is 0, so bind lets the system choose a free one, and getsockname then
    // writes the chosen port back into `sa`. The order of the three conditions matters: each call
    // needs the one before it to have succeeded.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("no free port");
    }
    port_ = ntohs(sa.sin_port);
  }
  ~HeldPort() { release(); }
  // A copy would own the same descriptor, and both would close it.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }
  // May be called early and more than once. Setting fd_ to -1 keeps the destructor from closing
  // the number again, which could by then belong to another socket of the process.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// Whether a UDP socket can bind `port` on loopback now.
bool udp_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  // The bind itself is the test: it fails while another socket holds the port. The probing socket
  // is closed before the answer is returned, so the check does not keep the port occupied.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return bound;
}

class ServerHandleTest : public testing::StartFixture {
 protected:
  std::expected<ServerHandle, StartError> start(const Settings& s, const StartSeams& seams = {}) {
    return ServerHandle::start(s, seams);
  }
  // For tests that need a running server. It throws because gtest's ASSERT macros work only in
  // functions that return void; gtest reports the exception, with the full error chain, as a
  // failure of the test.
  ServerHandle started(const Settings& s, const StartSeams& seams = {}) {
    auto handle = start(s, seams);
    if (!handle) throw std::runtime_error(orrvik_core::format_error_chain(handle.error()));
    return std::move(*handle);
  }
  /// Checks that start failed with a `Kind` showing `text`, whose source is the system
  /// error `cause`.
  template <class Kind>
  static void expect_failure(const std::expected<ServerHandle, StartError>& failed,
                             const std::string& text, std::errc cause) {
    // A failed ASSERT leaves only this helper, so the calling test still runs its remaining
    // checks. The cause is compared by its message text.
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<Kind>());
    EXPECT_EQ(failed.error().message(), text);
    ASSERT_NE(failed.error().source(), nullptr);
    EXPECT_EQ(failed.error().source()->message(), std::make_error_code(cause).message());
  }
  /// Whether any recorded line is at ERROR level.
  bool logged_errors() const {
    // Captured lines begin with their level, so a prefix is enough and the word "error" inside a
    // message does not count.
    for (const auto& line : log_.lines()) {
      if (line.starts_with("error ")) return true;
    }
    return false;
  }
};

TEST_F(ServerHandleTest, StartsWithoutModsOnTheChosenPortAndStopsCleanly) {
  auto handle = started(settings(false));
  // Copied out because stop consumes the handle, while the port is needed once more at the end to
  // see that it was given back.
  const SocketAddr addr = handle.local_addr();
  EXPECT_NE(addr.port, 0);
  EXPECT_EQ(addr.text(), "127.0.0.1:" + std::to_string(addr.port));
  EXPECT_EQ(handle.world_path(), dir_.path() / "world");
  EXPECT_TRUE(has_thread("network"));
  EXPECT_TRUE(has_thread("simulation"));
  // One network thread per processor the process may run on, each below the simulation
  // thread, so that the tick gets a core first when cores are short.
  const std::vector<int> simulation = orrvik_server::testing::nice_of_threads_named("simulation");
  const std::vector<int> network = orrvik_server::testing::nice_of_threads_named("orrvik-net");
  ASSERT_EQ(simulation.size(), 1u);
  EXPECT_EQ(network.size(), orrvik_core::processors::available());
  // Nice values end at 19 on Linux, so the expected sum is capped there. With the simulation at 0
  // the network threads sit at kLowerNice; with the simulation already at 19 they would be at 19
  // as well.
  for (const int nice : network)
    EXPECT_EQ(nice, std::min(simulation[0] + orrvik_server::runtime::kLowerNice, 19));

  // The tables of a world without mods are all logged, with counts of 0; the last start
  // line says where the server listens.
  for (const char* line : {"info action table built actions=0", "info sound table built sounds=0",
                           "info breaking rules built hardness=0 tools=0",
                           "info inventory views registered views=0"}) {
    EXPECT_TRUE(log_.contains(line)) << line;
  }
  EXPECT_FALSE(log_.contains("mods loaded and registries frozen"));
  EXPECT_EQ(log_.count("warning no mods loaded: the world will have no blocks or terrain"), 1u);
  // (The network and simulation threads' own lines may come at any point.)
  std::vector<std::string> lines = log_.lines();
  // The checks below go by position from the end of the log, and lines written by other threads
  // could land between or after the two expected ones. They are removed from a copy first.
  std::erase_if(lines, [](const std::string& line) {
    return line.contains("for QUIC") || line.starts_with("info world seed");
  });
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("info identity registry loaded"));
  EXPECT_EQ(lines.back(), "info server listening local_addr=" + addr.text());

  // What clients learn: the certificate's fingerprint and the mod-set digest of no mods.
  const auto& shared = *handle.shared();
  EXPECT_EQ(shared.fingerprint, handle.fingerprint());
  // The same number as mod_set_digest({}) in launch_test.cpp; a change to how the digest is built
  // changes both.
  EXPECT_EQ(shared.mod_set_digest, 2224232732555475691u);
  EXPECT_FALSE(handle.stopping());
  EXPECT_FALSE(handle.simulation_ended());

  // The handle is moved into stop, which answers true for a clean end. Threads and port are
  // checked right after it without waiting, so stop must have joined and closed everything before
  // it returns.
  EXPECT_TRUE(ServerHandle::stop(std::move(handle)));
  EXPECT_FALSE(logged_errors());
  EXPECT_FALSE(has_thread("network"));
  EXPECT_FALSE(has_thread("simulation"));
  EXPECT_TRUE(udp_port_free(addr.port));
}

TEST_F(ServerHandleTest, ShutdownTwiceAndDroppingAfterIt) {
  auto handle = started(settings(false));
  // Unlike stop, shutdown leaves the handle usable, so its state can be asked afterwards. The
  // second call has nothing left to join and gives the same answer, and the destructor at the end
  // of the test then meets an engine that is already down.
  EXPECT_TRUE(handle.shutdown());
  EXPECT_TRUE(handle.stopping());
  EXPECT_TRUE(handle.shutdown());  // joins nothing
  EXPECT_FALSE(has_thread("network"));
  EXPECT_FALSE(has_thread("simulation"));
  EXPECT_FALSE(logged_errors());
}

TEST_F(ServerHandleTest, DroppingARunningHandleStopsTheEngine) {
  // Declared outside the block because it is read after the handle has been destroyed.
  std::uint16_t port = 0;
  {
    auto handle = started(settings(false));
    port = handle.local_addr().port;
  }
  EXPECT_FALSE(has_thread("network"));
  EXPECT_FALSE(has_thread("simulation"));
  EXPECT_TRUE(udp_port_free(port));
  // The world's lock went with it: the world opens again.
  EXPECT_TRUE(start(settings(false)).has_value());
}

TEST_F(ServerHandleTest, AnAddressInUseFailsWithTransportAndLeavesNoThreads) {
  // A datagram socket, since QUIC runs over UDP: a TCP socket on the same port number would not be
  // in the way.
  const HeldPort taken(SOCK_DGRAM);
  Settings s = settings(false);
  s.bind_addr = SocketAddr::v4({127, 0, 0, 1}, taken.port());
  // The world is opened during a start too, so a failure at the socket also has to let go of the
  // world's lock. The second start at the end of this test would fail if it did not.
  expect_failure<start_error::Transport>(start(s),
                                         "could not bind 127.0.0.1:" + std::to_string(taken.port()),
                                         std::errc::address_in_use);
  EXPECT_FALSE(has_thread("network"));
  EXPECT_FALSE(has_thread("simulation"));
  EXPECT_FALSE(log_.contains("server listening"));
  // Everything was released: the same world starts on another port.
  EXPECT_TRUE(start(settings(false)).has_value());
}

TEST_F(ServerHandleTest, StopLeavesTheWorldFileWithWhatStartWrote) {
  ::setenv("ORRVIK_GEN_THREADS", "0", 1);
  // The init function runs when the world is first set up and creates one small map, which gives
  // the start something to write besides the flag checked below.
  write_mod("m",
            "game.register_block{id = 'stone'}\n"
            "game.register_on_world_init(function() game.map{name = 'height', side = 2} end)\n");
  EXPECT_TRUE(ServerHandle::stop(started(settings())));
  ::unsetenv("ORRVIK_GEN_THREADS");
  EXPECT_FALSE(logged_errors());

  orrvik_core::material::Registry materials;
  // No mod is loaded for this reopening, so its material is registered by hand. As the first name
  // after the engine's two it gets id 2, the same id it had while the server ran.
  ASSERT_TRUE(materials.register_name("m:stone").has_value());
  auto world = open_world_db(settings(), materials);
  ASSERT_TRUE(world.has_value()) << orrvik_core::format_error_chain(world.error());
  // Read through a new connection after the stop, so both the flag and the map must have reached
  // the file and not just the server's memory.
  EXPECT_EQ(*world->db.meta(persist::meta_key::kWorldPrePassDone), std::vector<std::uint8_t>{0x01});
  const auto maps = world->db.all_maps();
  ASSERT_TRUE(maps.has_value());
  ASSERT_EQ(maps->size(), 1u);
  EXPECT_EQ((*maps)[0].mod_id, "m");
  EXPECT_EQ((*maps)[0].name, "height");
}

TEST_F(ServerHandleTest, TheWorldsStoredSeedIsTheOneClientsAreTold) {
  Settings s = settings(false);
  s.seed = 7;
  s.max_players = 1;
  s.view_distance = 1;
  s.vertical_view_distance = 1;
  {
    // This server must be gone before the database is opened below, because a world can be open
    // only once; the block ends its life in time.
    auto fresh = started(s);
    EXPECT_EQ(fresh.shared()->seed.load(), 7u);
  }
  {
    orrvik_core::material::Registry materials;
    auto world = open_world_db(s, materials);
    ASSERT_TRUE(world.has_value());
    // The settings still say 7, so from here on a 42 can come only from the stored value.
    ASSERT_TRUE(
        world->db.set_meta(persist::meta_key::kWorldSeed, orrvik_core::le_bytes(std::uint64_t{42}))
            .has_value());
  }
  auto restarted = started(s);
  EXPECT_EQ(restarted.shared()->seed.load(), 42u);

  // A client that joins is told that seed.
  auto client_runtime = orrvik_server::testing::start_runtime(1);
  {
    transport::quic::ClientConfig config;
    config.verifier =
        std::make_shared<const transport::quic::RecordingVerifier>(restarted.fingerprint());
    config.idle_timeout = 3s;
    // The client sits in an inner block so that it is destroyed before the server is stopped, and
    // its runtime is declared outside so that it outlives the client.
    orrvik_server::testing::WireClient client(
        client_runtime, *transport::quic::SocketAddr::parse(restarted.local_addr().text()), config);
    ASSERT_TRUE(client.join(orrvik_server::testing::person(1), "Ada"));
    // Without this flag the test would pass for a client that never received a Joined message,
    // since the seed check inside the loop would not run.
    bool joined = false;
    for (const auto& message : client.seen) {
      if (const auto* j = std::get_if<orrvik_core::proto::ServerMessage::Joined>(&message.value)) {
        joined = true;
        EXPECT_EQ(j->seed, 42u);
      }
    }
    EXPECT_TRUE(joined);
  }
  EXPECT_TRUE(ServerHandle::stop(std::move(restarted)));
}

TEST_F(ServerHandleTest, ASimulationThreadThatCannotStartStopsTheNetwork) {
  StartSeams seams;
  // Stands in for the engine's way of starting threads: it refuses the simulation thread and
  // really starts the others. Those are given their name here, because has_thread looks threads up
  // by name.
  seams.start_thread =
      [](const char* name,
         std::move_only_function<void()> body) -> std::expected<std::thread, std::error_code> {
    if (std::string_view(name) == "simulation") {
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread thread(std::move(body));
    (void)::pthread_setname_np(thread.native_handle(), name);
    return thread;
  };
  expect_failure<start_error::Thread>(start(settings(false), seams),
                                      "could not start the simulation thread",
                                      std::errc::resource_unavailable_try_again);
  // The network thread was stopped and joined, and its runtime and socket went with it.
  EXPECT_FALSE(has_thread("network"));
  EXPECT_FALSE(has_thread("orrvik-net"));
  // Shows that the network was already up when the simulation thread failed, so the missing
  // threads above were stopped and not merely never started.
  EXPECT_TRUE(log_.contains("listening for QUIC connections"));
  EXPECT_FALSE(log_.contains("server listening"));
  EXPECT_TRUE(start(settings(false)).has_value());
}

TEST_F(ServerHandleTest, ASimulationThatEndsOnItsOwnTakesTheEngineDown) {
  // Each case replaces the simulation's body. An empty `panic` means that the body returns
  // normally.
  struct Case {
    std::string name;
    std::function<void(sim::Bundle)> body;
    std::optional<std::string> panic;  // the message reported, for a body that throws
  };
  std::vector<Case> cases = {{"returns", [](sim::Bundle) {}, std::nullopt}};
  for (const auto& thrown : orrvik_core::testing::thrown_kinds()) {
    // The capture copies the function, because the stored lambda runs long after the loop variable
    // is gone.
    cases.push_back({std::string("throws ") + thrown.kind,
                     [raise = thrown.raise](sim::Bundle) { raise(); }, thrown.message});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool clean = !c.panic;  // what stop answers
    // Each case gets its own log and panic captures, so that lines and reports of an earlier case
    // cannot satisfy or spoil its checks.
    const orrvik_core::log::Capture log;
    orrvik_core::testing::PanicCapture panics;
    auto handle = started(settings(false), StartSeams{{}, c.body});
    // The body may end before or after start returns, so the test waits for the effect instead of
    // expecting it at once.
    EXPECT_TRUE(eventually([&] { return handle.stopping(); }));
    EXPECT_TRUE(handle.simulation_ended());
    // Logged for a normal return too: a simulation that ends without being asked is an error
    // whichever way it ends.
    EXPECT_TRUE(log.contains("error the simulation ended while the server was running"));
    // The endpoint closed, so the network thread ends without being asked.
    EXPECT_TRUE(eventually([] { return !has_thread("network"); }));
    // Stop answers how the thread ended, not whether it was expected to. The "returns" case gives
    // true and no panic line; a body that throws gives false, the panic line and exactly one
    // report.
    EXPECT_EQ(ServerHandle::stop(std::move(handle)), clean);
    EXPECT_EQ(log.contains("the simulation thread panicked; the world may be inconsistent"),
              !clean);
    if (c.panic) {
      EXPECT_TRUE(orrvik_core::testing::one_panic(panics.reports(), *c.panic,
                                                  "server/handle/server_handle.cpp"));
    } else {
      EXPECT_TRUE(panics.reports().empty());
    }
  }
}

TEST_F(ServerHandleTest, TheConsolesStopEndsTheEngine) {
  // The console needs a port number known in advance, so a free one is found by holding it. It is
  // released before the start, as the console could not bind it otherwise. A stream socket is used
  // because the console speaks TCP.
  HeldPort console_port(SOCK_STREAM);
  const std::uint16_t port = console_port.port();
  console_port.release();
  Settings s = settings(false);
  s.rcon = config::RconConfig{SocketAddr::v4({127, 0, 0, 1}, port), "letmein"};
  auto handle = started(s);

  const SocketAddr console_addr = SocketAddr::v4({127, 0, 0, 1}, port);
  std::unique_ptr<orrvik_server::testing::ConsoleClient> client;
  // The console may begin to listen only after start has returned, so each attempt makes a new
  // client until one is connected.
  ASSERT_TRUE(eventually([&] {
    client = std::make_unique<orrvik_server::testing::ConsoleClient>(console_addr);
    return client->connected();
  }));
  // The greeting is read first, so that the next message is the answer to the login.
  EXPECT_EQ(client->message(), rcon::kGreeting);
  EXPECT_EQ(client->ask("auth letmein"), "ok: authenticated");
  EXPECT_EQ(client->ask("stop"), "ok: stopping");

  EXPECT_TRUE(eventually([&] { return handle.stopping(); }));
  EXPECT_TRUE(eventually([] { return !has_thread("network"); }));  // the endpoint closed
  EXPECT_FALSE(handle.simulation_ended());  // it ended because it was asked to
  EXPECT_TRUE(ServerHandle::stop(std::move(handle)));
  // The password passed through the settings and through the login command, and neither may put it
  // into the log.
  EXPECT_FALSE(log_.contains("letmein"));
}

TEST_F(ServerHandleTest, AConsoleOnAnOpenAddressIsRefusedAndTheEngineServesOn) {
  Settings s = settings(false);
  s.rcon = config::RconConfig{SocketAddr::v4({0, 0, 0, 0}, 0), "letmein"};
  auto handle = started(s);
  // The refusal is reported while the engine is already running, not as a start error, so the log
  // line is waited for. The checks after it show that losing the console leaves the network
  // serving and the stop clean.
  EXPECT_TRUE(eventually([&] {
    return log_.contains(
        "error RCON listener stopped: RCON must bind a loopback address, not "
        "0.0.0.0:0.");
  }));
  EXPECT_FALSE(handle.stopping());
  EXPECT_TRUE(has_thread("network"));
  EXPECT_TRUE(ServerHandle::stop(std::move(handle)));
}

}  // namespace
}  // namespace orrvik_server::handle
