// The serve task end to end on loopback: scripted clients of our own QUIC layer with real
// Ed25519 keys against the accept loop running `serve`, and the test's own thread in the
// simulation's place answering chunk requests from the shared state.
#include "server/transport/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "core/proto/client.h"
#include "core/proto/server.h"
#include "server/transport/endpoint.h"
#include "net/transport/frame.h"
#include "net/transport/quic.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/support/quic.h"
#include "tests/net/support/runtime.h"
#include "tests/server/support/bot.h"
#include "tests/server/support/serve.h"

namespace orrvik_server::transport::endpoint {
namespace {

using namespace std::chrono_literals;
using orrvik_core::proto::ClientMessage;
using orrvik_core::proto::DisconnectReason;
using orrvik_core::session::registry::IdentityRegistry;
using testing::eventually;

using testing::WireClient;

ServerMessage disconnect(const DisconnectReason& reason) {
  // A copy, not a move: GCC 12 sees the reason's variant move as maybe-uninitialized.
  ServerMessage::Disconnect message;
  message.reason = reason;
  return ServerMessage{std::move(message)};
}

class ServeTest : public ::testing::Test {
 protected:
  void start(SharedSetup setup, IdentityRegistry registry = {}) {
    setup.fingerprint = testing::test_cert().fingerprint;
    shared_ = std::make_shared<Shared>(std::move(setup), std::move(registry));
    server_ = testing::bind_server(runtime_, testing::short_server_config());
    address_ = *server_->local_addr();
    loop_ = runtime_.handle().spawn(accept_loop(
        runtime_.handle(), *server_, [this] { return stop_.load(); },
        serve_fn(runtime_.handle(), shared_)));
    // The simulation's part: every chunk request is answered while `answering` holds,
    // by `answer_` when set, else with three bytes (the chunk at the origin with a fluid
    // payload first).
    simulation_ = std::thread([this] {
      while (!stop_.load()) {
        if (answering_.load()) {
          for (auto& request : shared_->take_chunk_requests()) {
            if (answer_) {
              (void)request.reply.send(answer_(request.position));
              continue;
            }
            Served served;
            served.bytes = {1, 2, 3};
            if (request.position == ChunkPos{0, 0, 0}) served.fluid = std::vector<std::uint8_t>{7};
            (void)request.reply.send(std::move(served));
          }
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
    setup.view_distance = 1;
    setup.vertical_view_distance = 1;
    setup.spawn = {0, 1, 0};
    setup.mod_list.push_back({"demo", "1.0.0", {}});
    return setup;
  }

  // Made before any task runs: a sink must not be added while others log.
  orrvik_core::log::Capture capture_;
  runtime::Runtime runtime_ = testing::start_runtime(4);
  std::shared_ptr<Shared> shared_;
  std::optional<quic::Endpoint> server_;
  quic::SocketAddr address_;
  std::optional<runtime::Task> loop_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> answering_ = true;
  std::function<Served(ChunkPos)> answer_;  // set before `start`
  std::thread simulation_;
};

TEST_F(ServeTest, AClientIsGreetedGetsTheContentJoinsAndReceivesChunksInOrder) {
  start(small_world());
  WireClient client(runtime_, address_);
  const auto ada = testing::person(1);

  ASSERT_TRUE(client.write(testing::hello(ada, "Ada")));
  auto greeting = client.read();
  ASSERT_TRUE(greeting) << greeting.error().message();
  EXPECT_EQ(std::get<ServerMessage::Greeting>(greeting->value),
            (ServerMessage::Greeting{orrvik_core::session::kProtocolVersion,
                                     testing::test_cert().fingerprint}));
  auto challenge = client.read();
  ASSERT_TRUE(challenge);
  ASSERT_TRUE(
      client.write(testing::answer(ada, std::get<ServerMessage::Challenge>(challenge->value),
                                   testing::test_cert().fingerprint)));

  // The content batch, in its fixed order.
  const std::vector<std::size_t> batch = {
      ServerMessage(ServerMessage::ModList{}).value.index(),
      ServerMessage(ServerMessage::MaterialTable{}).value.index(),
      ServerMessage(ServerMessage::ToolTable{}).value.index(),
      ServerMessage(ServerMessage::FluidTable{}).value.index(),
      ServerMessage(ServerMessage::SkyTable{}).value.index(),
      ServerMessage(ServerMessage::ActionTable{}).value.index(),
      ServerMessage(ServerMessage::SoundTable{}).value.index(),
      ServerMessage(ServerMessage::HudScriptTable{}).value.index(),
      ServerMessage(ServerMessage::SoundBindings{}).value.index(),
      ServerMessage(ServerMessage::FontTable{}).value.index(),
      ServerMessage(ServerMessage::ModSettings{}).value.index(),
      ServerMessage(ServerMessage::PictureTable{}).value.index(),
      ServerMessage(ServerMessage::Theme{}).value.index(),
      ServerMessage(ServerMessage::CloudLayer{}).value.index(),
      ServerMessage(ServerMessage::ModelTable{}).value.index(),
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto table = client.read();
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ(table->value.index(), batch[i]) << "message " << i;
    if (i == 0) {
      EXPECT_EQ(std::get<ServerMessage::ModList>(table->value).mods, shared_->mod_list);
    }
  }

  ASSERT_TRUE(client.write(ClientMessage{ClientMessage::JoinWorld{}}));
  auto joined = client.read();
  ASSERT_TRUE(joined);
  EXPECT_EQ(std::get<ServerMessage::Joined>(joined->value).player, ada.uuid_as_root());
  auto cap = client.read();
  ASSERT_TRUE(cap);
  EXPECT_EQ(std::get<ServerMessage::ViewDistanceCap>(cap->value),
            (ServerMessage::ViewDistanceCap{1, 1}));
  EXPECT_TRUE(capture_.contains("player joined"));

  // Chunks the "simulation" served: the fluid payload right before its chunk.
  std::size_t chunks = 0;
  bool origin_seen = false;
  std::optional<ServerMessage> previous;
  while (chunks < 9) {
    auto message = client.read();
    ASSERT_TRUE(message) << message.error().message();
    if (const auto* chunk = std::get_if<ServerMessage::Chunk>(&message->value)) {
      ++chunks;
      EXPECT_EQ(chunk->blob, (std::vector<std::uint8_t>{1, 2, 3}));
      if (chunk->pos == ChunkPos{0, 0, 0}) {
        origin_seen = true;
        ASSERT_TRUE(previous);
        EXPECT_EQ(std::get<ServerMessage::ChunkFluid>(previous->value).pos, chunk->pos);
      }
    }
    previous = std::move(*message);
  }
  EXPECT_TRUE(origin_seen);

  // A client that says goodbye is closed with "disconnected".
  ASSERT_TRUE(client.write(ClientMessage{ClientMessage::Disconnect{}}));
  while (client.read()) {
  }
  EXPECT_TRUE(eventually([&] { return client.closed_by_server(); }, 5s));
  EXPECT_TRUE(eventually([&] { return shared_->online.load() == 0; }, 5s));
}

TEST_F(ServeTest, EveryRefusalOfTheHandshakeClosesWithItsDisconnect) {
  const auto ada = testing::person(1);
  const auto eve = testing::person(2);
  struct Case {
    const char* name;
    std::function<void(SharedSetup&, IdentityRegistry&)> prepare;
    std::function<bool(WireClient&)> script;  // false: the script itself failed
    DisconnectReason reason;
  };
  const auto no_change = [](SharedSetup&, IdentityRegistry&) {};
  const auto say_hello = [&](std::uint32_t protocol) {
    return
        [&ada, protocol](WireClient& c) { return c.write(testing::hello(ada, "Ada", protocol)); };
  };
  // Hello, then an answer signed by `signer`.
  const auto answer_by = [&](const orrvik_core::identity::Identity& signer) {
    return [&ada, &signer](WireClient& c) {
      if (!c.write(testing::hello(ada, "Ada"))) return false;
      const auto challenge = c.read_until<ServerMessage::Challenge>(2);
      return challenge &&
             c.write(testing::answer(signer, *challenge, testing::test_cert().fingerprint));
    };
  };
  const std::vector<Case> cases = {
      {"another protocol version",
       no_change,
       say_hello(89),
       {DisconnectReason::VersionMismatch{orrvik_core::session::kProtocolVersion, 89}}},
      {"a full server",
       [](SharedSetup& s, IdentityRegistry&) { s.max_players = 0; },
       say_hello(orrvik_core::session::kProtocolVersion),
       {DisconnectReason::ServerFull{0}}},
      {"a malformed key",
       no_change,
       [](WireClient& c) {
         return c.write(ClientMessage{ClientMessage::Hello{orrvik_core::session::kProtocolVersion,
                                                           orrvik_core::proto::Bytes32{}, "Ada"}});
       },
       {DisconnectReason::KeyRefused{"malformed public key"}}},
      {"a signature by another key",
       no_change,
       answer_by(eve),
       {DisconnectReason::KeyRefused{"authentication failed"}}},
      {"an allowlist without the player",
       [](SharedSetup& s, IdentityRegistry&) { s.allowlist.enforced = true; },
       answer_by(ada),
       {DisconnectReason::NotAllowlisted{}}},
      {"every form of the name taken",
       [](SharedSetup&, IdentityRegistry& r) {
         r.bind_name_clean("Ada", testing::player(9));
         for (int n = 2; n <= 99; ++n)
           r.bind_name_clean("Ada " + std::to_string(n), testing::player(9));
       },
       answer_by(ada),
       {DisconnectReason::NameClaimed{"Ada"}}},
      {"a message out of phase",
       no_change,
       [](WireClient& c) { return c.write(ClientMessage{ClientMessage::JoinWorld{}}); },
       {DisconnectReason::Rejected{"JoinWorld is not valid in phase AwaitingHello"}}},
      {"an empty frame",
       no_change,
       [](WireClient& c) {
         return c.write_bytes({0, 0, 0, 0});
       },
       {DisconnectReason::Rejected{"peer declared an empty message"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_ = true;
    TearDown();
    stop_ = false;
    loop_.reset();
    SharedSetup setup = small_world();
    IdentityRegistry registry;
    c.prepare(setup, registry);
    start(std::move(setup), std::move(registry));

    WireClient client(runtime_, address_);
    ASSERT_TRUE(c.script(client));
    const auto bye = client.read_until<ServerMessage::Disconnect>(4);
    ASSERT_TRUE(bye);
    EXPECT_EQ(ServerMessage{*bye}, disconnect(c.reason));
    EXPECT_FALSE(client.read());  // nothing after it
    EXPECT_TRUE(eventually([&] { return client.closed_by_server(); }, 5s));
  }
}

TEST_F(ServeTest, AFloodOfMalformedFramesEndsThatClientWhileAnotherKeepsGettingChunks) {
  start(small_world());
  answering_ = false;
  WireClient player(runtime_, address_);
  ASSERT_TRUE(player.join(testing::person(1), "Ada"));

  WireClient flood(runtime_, address_);
  std::vector<std::uint8_t> frames;
  for (int i = 0; i < 10'000; ++i) frames.insert(frames.end(), {0, 0, 0, 1, 0x7F});
  (void)flood.write_bytes(std::move(frames));  // the server may close before it took all
  const auto bye = flood.read_until<ServerMessage::Disconnect>(4);
  ASSERT_TRUE(bye);
  EXPECT_EQ(ServerMessage{*bye}, disconnect({DisconnectReason::Rejected{"malformed message"}}));
  EXPECT_TRUE(eventually([&] { return flood.closed_by_server(); }, 5s));
  EXPECT_TRUE(
      eventually([&] { return capture_.contains("connection failed: malformed message"); }));

  answering_ = true;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(player.read_until<ServerMessage::Chunk>());
  EXPECT_TRUE(player.is_open());
}

// In-world messages that came together are carried out in arrival order, and a bad
// frame behind them still ends the connection with its Disconnect, after them.
TEST_F(ServeTest, ABurstOfChatLinesIsCarriedOutInOrderBeforeTheBadFrameBehindIt) {
  start(small_world());
  answering_ = false;
  WireClient player(runtime_, address_);
  const auto ada = testing::person(1);
  ASSERT_TRUE(player.join(ada, "Ada"));

  std::vector<std::uint8_t> bytes;
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    lines.push_back("line " + std::to_string(i));
    const auto payload = orrvik_core::proto::encode(ClientMessage{ClientMessage::Chat{lines.back()}});
    ASSERT_TRUE(payload);
    const auto head = frame::header(static_cast<std::uint32_t>(payload->size()));
    bytes.insert(bytes.end(), head.begin(), head.end());
    bytes.insert(bytes.end(), payload->begin(), payload->end());
  }
  bytes.insert(bytes.end(), {0, 0, 0, 1, 0x7F});  // a frame that does not decode
  ASSERT_TRUE(player.write_bytes(std::move(bytes)));

  const auto bye = player.read_until<ServerMessage::Disconnect>();
  ASSERT_TRUE(bye);
  EXPECT_EQ(ServerMessage{*bye}, disconnect({DisconnectReason::Rejected{"malformed message"}}));
  std::vector<std::string> queued;
  for (const QueuedChat& chat : shared_->drain_chat()) {
    EXPECT_EQ(chat.player, ada.uuid_as_root());
    queued.push_back(chat.text);
  }
  EXPECT_EQ(queued, lines);
}

TEST_F(ServeTest, KicksCloseOnlyTheConnectionsTheyName) {
  start(small_world());
  const auto ada = testing::person(1);
  WireClient first(runtime_, address_);
  ASSERT_TRUE(first.join(ada, "Ada"));
  WireClient bob(runtime_, address_);
  ASSERT_TRUE(bob.join(testing::person(2), "Bob"));

  // The same player again: the older connection is replaced.
  WireClient second(runtime_, address_);
  ASSERT_TRUE(second.join(ada, "Ada"));
  auto replaced = first.read_until<ServerMessage::Disconnect>();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(ServerMessage{*replaced},
            disconnect({DisconnectReason::Kicked{std::string(kReplacedReason)}}));
  EXPECT_TRUE(eventually([&] { return first.closed_by_server(); }, 5s));
  EXPECT_TRUE(eventually([&] { return shared_->online.load() == 2; }, 5s));
  EXPECT_TRUE(shared_->is_online(ada.uuid_as_root()));

  // An operator rebinds Ada to a new key: the connection signed in with the old one goes.
  const auto rebound = runtime_.block_on(rebind_and_kick(
      *shared_, ada.uuid_as_root(), testing::person(3).public_key(), 1'700'000'000));
  ASSERT_TRUE(rebound) << rebound.error().message();
  auto revoked = second.read_until<ServerMessage::Disconnect>();
  ASSERT_TRUE(revoked);
  EXPECT_EQ(ServerMessage{*revoked},
            disconnect({DisconnectReason::Kicked{std::string(kRevokedReason)}}));
  EXPECT_TRUE(eventually([&] { return !shared_->is_online(ada.uuid_as_root()); }, 5s));

  // A plain kick reaches its player only.
  EXPECT_TRUE(shared_->kick(testing::player(9), "nobody"));
  EXPECT_TRUE(shared_->kick(testing::person(2).uuid_as_root(), "bye"));
  auto kicked = bob.read_until<ServerMessage::Disconnect>();
  ASSERT_TRUE(kicked);
  EXPECT_EQ(ServerMessage{*kicked}, disconnect({DisconnectReason::Kicked{"bye"}}));
  EXPECT_TRUE(eventually([&] { return shared_->online.load() == 0; }, 5s));
}

// The world of the lag test, as the simulation holds it: edits are made and broadcast, and
// chunks encoded, under one lock, so that a chunk holds every edit broadcast before it.
class EditedWorld {
 public:
  Served serve(const Shared& shared, ChunkPos pos) {
    std::lock_guard held(lock_);
    const auto found = chunks_.find(pos);
    const orrvik_core::Chunk chunk =
        found != chunks_.end() ? found->second : orrvik_core::Chunk::filled(pos, 0);
    Served served;
    served.broadcasts = shared.broadcasts_sent();
    served.bytes = orrvik_core::persist::codec::encode_chunk(
                       chunk, orrvik_core::persist::MaterialMap::identity())
                       .value();
    return served;
  }

  void edit(Shared& shared, const orrvik_core::SubNodePos& cell, orrvik_core::MaterialId material) {
    std::lock_guard held(lock_);
    const ChunkPos pos = cell.chunk();
    auto found = chunks_.try_emplace(pos, orrvik_core::Chunk::filled(pos, 0)).first;
    ASSERT_TRUE(found->second.set_subnode(cell, material));
    shared.broadcast_in(kOverworld, ServerMessage::BlockEdit{
                                        orrvik_core::proto::Edit{
                                            orrvik_core::proto::Edit::SubNode{cell, material}},
                                        std::nullopt});
  }

  /// Whether `bot` holds chunk `pos` cell for cell as the world has it.
  bool matches(const testing::Bot& bot, ChunkPos pos) {
    std::lock_guard held(lock_);
    const auto found = chunks_.find(pos);
    if (found == chunks_.end()) return false;
    for (std::int32_t i = 0; i < 4096; ++i) {
      const orrvik_core::BlockPos local{i & 15, (i >> 4) & 15, i >> 8};
      const orrvik_core::BlockPos at{pos.x * 16 + local.x, pos.y * 16 + local.y,
                                     pos.z * 16 + local.z};
      if (bot.cells(at) != found->second.block_cells(local)) return false;
    }
    return true;
  }

 private:
  std::mutex lock_;
  std::map<ChunkPos, orrvik_core::Chunk> chunks_;
};

TEST_F(ServeTest, APlayerThatStopsReadingWhileThousandsOfEditsPassGetsTheWorldBackInFull) {
  // The server's threads may still ask for a chunk after the body returns, until the
  // fixture stops them: the answer keeps the world alive as long as itself.
  auto edited = std::make_shared<EditedWorld>();
  EditedWorld& world = *edited;
  answer_ = [this, edited](ChunkPos pos) { return edited->serve(*shared_, pos); };
  start(small_world());
  testing::Bot bot(runtime_, address_, testing::test_cert().fingerprint);
  ASSERT_TRUE(bot.join(testing::person(1), "Ada"));
  const ChunkPos home{0, 0, 0};
  ASSERT_TRUE(eventually([&] { return bot.step() && bot.cells({0, 0, 0}).has_value(); }, 10s));

  // The player reads nothing more. Large payloads for a far chunk fill the connection's
  // buffers, so the serve task stops at a write; then far more edits than the broadcast
  // channel keeps pass through the player's chunk, every cell rewritten many times.
  const std::vector<std::uint8_t> filler(64 * 1024, 0x5A);
  for (int i = 0; i < 160; ++i) {
    shared_->broadcast_in(kOverworld, ServerMessage::ChunkFluid{{0, 40, 0}, filler});
  }
  constexpr std::uint32_t kEdits = 20'000;
  for (std::uint32_t i = 0; i < kEdits; ++i) {
    const std::uint32_t block = (i * 37) % 4096;
    const orrvik_core::BlockPos at{static_cast<std::int32_t>(block & 15),
                                   static_cast<std::int32_t>((block >> 4) & 15),
                                   static_cast<std::int32_t>(block >> 8)};
    world.edit(*shared_, at.cell(i % 27), static_cast<orrvik_core::MaterialId>(1 + i % 5));
  }

  // Reading again, the player's copy of its chunk comes to match the world's. The time of
  // day goes out now and then so that a read never waits for good.
  std::jthread clock([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      shared_->broadcast(ServerMessage::TimeOfDay{0.5F});
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < 512; ++i) {
          if (!bot.step()) return false;
        }
        return world.matches(bot, home);
      },
      30s));
  EXPECT_TRUE(capture_.contains("client fell behind the broadcast stream"));
  EXPECT_TRUE(bot.client.is_open());
}

// A whole or partial block edit reaches the scripted player's copy as one write. Applied
// cell by cell, each in-between mixed form took a palette entry and freed the last one,
// renumbering the palette (a pass over all 4,096 blocks) for every cell when its size sat
// at a power of two: a loaded machine then left the player minutes behind its stream.
TEST_F(ServeTest, TheScriptedPlayerWritesABlockEditAsOneBlock) {
  start(small_world());
  testing::Bot bot(runtime_, address_, testing::test_cert().fingerprint);
  namespace proto = orrvik_core::proto;
  using orrvik_core::BlockPos;
  const ChunkPos pos{0, 0, 0};
  // Air and three materials: four live entries in two index bits, no free slot; block
  // (1,0,0) alone holds material 2, blocks (2,0,0) and (3,0,0) hold 3.
  auto held = orrvik_core::Chunk::filled(pos, 0);
  held.set_block_local({0, 0, 0}, orrvik_core::BlockValue::Full{1});
  held.set_block_local({1, 0, 0}, orrvik_core::BlockValue::Full{2});
  held.set_block_local({2, 0, 0}, orrvik_core::BlockValue::Full{3});
  held.set_block_local({3, 0, 0}, orrvik_core::BlockValue::Full{3});
  ASSERT_TRUE(held.free().empty());
  ServerMessage::Chunk message;
  message.pos = pos;
  message.blob =
      orrvik_core::persist::codec::encode_chunk(held, orrvik_core::persist::MaterialMap::identity())
          .value();
  bot.take(ServerMessage{std::move(message)});
  const auto* chunk = bot.chunk(pos);
  ASSERT_NE(chunk, nullptr);
  const auto slot_of = [&](const BlockPos& at) { return chunk->indices().get(at.x + 16 * at.y); };
  const auto others = std::to_array<BlockPos>({{0, 0, 0}, {2, 0, 0}, {3, 0, 0}, {9, 0, 0}});
  std::vector<std::uint32_t> slots_before;
  for (const auto& at : others) slots_before.push_back(slot_of(at));

  const auto edit = [&](proto::Edit value) {
    bot.take(ServerMessage{ServerMessage::BlockEdit{std::move(value), std::nullopt}});
  };
  edit({proto::Edit::Block{{1, 0, 0}, 1}});
  EXPECT_EQ(bot.block({1, 0, 0}), 1u);
  // The other blocks keep their palette slots: the old entry was freed, nothing renumbered.
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(slot_of(others[i]), slots_before[i]) << "block " << others[i].x;
  }
  EXPECT_EQ(chunk->free().size(), 1u);

  // A partial block, a partial edit over it, a single cell, and an edit of a chunk this
  // player does not hold (ignored).
  edit({proto::Edit::Partial{{5, 0, 0}, 3, 0b101}});
  orrvik_core::CellMaterials want{};
  want[0] = want[2] = 3;
  EXPECT_EQ(bot.cells({5, 0, 0}), want);
  edit({proto::Edit::Partial{{5, 0, 0}, 2, 0b110}});
  want = {};
  want[1] = want[2] = 2;
  EXPECT_EQ(bot.cells({5, 0, 0}), want);
  edit({proto::Edit::SubNode{BlockPos{5, 0, 0}.cell(26), 1}});
  want[26] = 1;
  EXPECT_EQ(bot.cells({5, 0, 0}), want);
  edit({proto::Edit::Block{{40, 0, 0}, 1}});
  EXPECT_EQ(bot.cells({40, 0, 0}), std::nullopt);
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
