// The serve task's decisions without a connection: a player is walked through the
// handshake on `ServeState`, the test plays the simulation on the shared state (answering
// chunk requests, queueing particles, moving bodies) and checks what each step writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/frame.h"
#include "core/base/log.h"
#include "core/proto/client.h"
#include "core/proto/server.h"
#include "core/world/interest.h"
#include "net/runtime/broadcast.h"
#include "net/runtime/mutex.h"
#include "server/transport/serve.h"
#include "tests/core/support/temp_dir.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/support/serve.h"

namespace orrvik_server::transport::endpoint {
namespace {

using orrvik_core::proto::ClientMessage;
using orrvik_core::proto::DisconnectReason;
using orrvik_core::session::Phase;

/// The kinds of `messages`, by their names in the message enumeration.
template <class Kind>
std::size_t count_of(const std::vector<ServerMessage>& messages) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(),
                    [](const auto& m) { return std::holds_alternative<Kind>(m.value); }));
}

template <class Kind>
std::vector<Kind> all_of(const std::vector<ServerMessage>& messages) {
  std::vector<Kind> out;
  for (const auto& m : messages) {
    if (const auto* k = std::get_if<Kind>(&m.value)) out.push_back(*k);
  }
  return out;
}

/// The raw bytes of a slice's frame.
std::vector<std::uint8_t> raw_of(const ServerMessage::ContentSlice& slice) {
  return orrvik_core::persist::decompress_bounded(slice.bytes, slice.total).value();
}

class ServeStateTest : public ::testing::Test {
 protected:
  ServeStateTest() {
    setup_.view_distance = 12;
    setup_.vertical_view_distance = 8;
    setup_.fingerprint.fill(0xAB);
  }

  std::shared_ptr<Shared>& shared() {
    if (!shared_) shared_ = testing::make_shared_state(std::move(setup_));
    return shared_;
  }

  /// One received message, as the task handles it (the locks are free in these tests).
  Outbox send(ServeState& state, const ClientMessage& message) {
    const bool was_in_world = state.session().phase() == Phase::InWorld;
    auto registry = shared()->identities().try_lock();
    EXPECT_TRUE(registry.has_value());
    auto response = state.decide(message, **registry, shared()->allowlist);
    registry.reset();
    return state.settle(message, std::move(response), was_in_world);
  }

  /// Hello, the signed answer and JoinWorld; returns the answer to JoinWorld.
  Outbox join(ServeState& state, std::uint8_t who, std::string name = "Ada") {
    const auto identity = testing::person(who);
    const Outbox greeted = send(state, testing::hello(identity, std::move(name)));
    EXPECT_EQ(greeted.messages.size(), 2u);
    const auto challenge = std::get<ServerMessage::Challenge>(greeted.messages.at(1).value);
    const Outbox batch = send(state, testing::answer(identity, challenge, shared()->fingerprint));
    EXPECT_EQ(batch.messages.size(), 15u);
    Outbox joined = send(state, ClientMessage{ClientMessage::JoinWorld{}});
    EXPECT_EQ(state.session().phase(), Phase::InWorld);
    return joined;
  }

  /// Answers every waiting chunk request with a small chunk (with a fluid payload where
  /// `fluid_at` says so) read after `broadcasts`; returns the positions answered.
  std::vector<ChunkPos> answer_all(std::optional<ChunkPos> fluid_at = std::nullopt,
                                   std::uint64_t broadcasts = 0) {
    std::vector<ChunkPos> answered;
    for (auto& request : shared()->take_chunk_requests()) {
      Served served;
      served.bytes = {1, 2, 3};
      served.broadcasts = broadcasts;
      if (fluid_at == request.position) served.fluid = std::vector<std::uint8_t>{9, 9};
      answered.push_back(request.position);
      (void)request.reply.send(std::move(served));
    }
    return answered;
  }

  SharedSetup setup_ = testing::basic_setup();
  std::shared_ptr<Shared> shared_;
};

TEST_F(ServeStateTest, JoiningWritesJoinedThenTheCapThenTheOpenViews) {
  ServeState state(shared());
  const Outbox joined = join(state, 1);
  ASSERT_GE(joined.messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ServerMessage::Joined>(joined.messages[0].value));
  EXPECT_EQ(std::get<ServerMessage::ViewDistanceCap>(joined.messages[1].value),
            (ServerMessage::ViewDistanceCap{12, 8}));
  for (std::size_t i = 2; i < joined.messages.size(); ++i) {
    EXPECT_TRUE(std::holds_alternative<ServerMessage::ViewContents>(joined.messages[i].value));
  }
  EXPECT_FALSE(joined.close);
  EXPECT_TRUE(shared()->is_online(testing::person(1).uuid_as_root()));
  EXPECT_TRUE(state.ticking());
}

TEST_F(ServeStateTest, AnUnnamedSessionIsShownAsUnnamed) {
  ServeState state(shared());
  EXPECT_EQ(state.display_name(), "<unnamed>");
}

TEST_F(ServeStateTest, ParticlesLeaveInGroupsOfSixtyFour) {
  ServeState state(shared());
  join(state, 1);
  const auto uuid = testing::person(1).uuid_as_root();
  for (int i = 0; i < 130; ++i) {
    orrvik_core::particle::Burst burst;
    burst.count = 1;
    ASSERT_TRUE(shared()->queue_particles(uuid, burst));
  }
  const auto particles = all_of<ServerMessage::Particles>(state.tick().messages);
  ASSERT_EQ(particles.size(), 3u);
  EXPECT_EQ(particles[0].bursts.size(), 64u);
  EXPECT_EQ(particles[1].bursts.size(), 64u);
  EXPECT_EQ(particles[2].bursts.size(), 2u);
  EXPECT_EQ(count_of<ServerMessage::Particles>(state.tick().messages), 0u);
}

TEST_F(ServeStateTest, ViewDistanceIsCappedByTheServerAndKeptAboveZero) {
  struct Case {
    std::uint8_t asked_h, asked_v, granted_h, granted_v;
  };
  for (const Case c : {Case{40, 20, 12, 8}, Case{0, 0, 1, 1}, Case{5, 3, 5, 3}}) {
    ServeState state(shared());
    join(state, 1);
    const Outbox out =
        send(state, ClientMessage{ClientMessage::ViewDistance{c.asked_h, c.asked_v}});
    ASSERT_FALSE(out.messages.empty());
    EXPECT_EQ(std::get<ServerMessage::ViewDistanceCap>(out.messages.back().value),
              (ServerMessage::ViewDistanceCap{c.granted_h, c.granted_v}));
    EXPECT_EQ(state.streamer()->view, c.granted_h);
    EXPECT_EQ(state.streamer()->vertical, c.granted_v);
  }
}

TEST_F(ServeStateTest, ShrinkingTheViewForgetsChunksBeforeTheCap) {
  ServeState state(shared());
  join(state, 1);
  (void)state.tick();
  ASSERT_FALSE(answer_all().empty());
  (void)state.tick();
  ASSERT_FALSE(state.streamer()->sent.empty());
  const Outbox out = send(state, ClientMessage{ClientMessage::ViewDistance{1, 1}});
  ASSERT_GE(out.messages.size(), 2u);
  for (std::size_t i = 0; i + 1 < out.messages.size(); ++i) {
    EXPECT_TRUE(std::holds_alternative<ServerMessage::ForgetChunk>(out.messages[i].value));
  }
  EXPECT_TRUE(std::holds_alternative<ServerMessage::ViewDistanceCap>(out.messages.back().value));
}

TEST_F(ServeStateTest, RequestsInFlightFollowTheNumberOfPlayers) {
  {
    ServeState alone(shared());
    join(alone, 1);
    (void)alone.tick();
    EXPECT_EQ(alone.streamer()->in_flight.size(), 11u);
    EXPECT_EQ(alone.pending().size(), 11u);
  }
  (void)answer_all();
  std::vector<PlayerSlot> others;
  for (std::uint8_t n = 20; n < 25; ++n) {
    others.push_back(*PlayerSlot::claim(shared(), testing::player(n), "other"));
  }
  ServeState sixth(shared());
  join(sixth, 2);
  (void)sixth.tick();
  EXPECT_EQ(sixth.streamer()->in_flight.size(), 2u);
}

TEST_F(ServeStateTest, FluidComesFirstThenTheChunkThenTheEditsHeldForIt) {
  ServeState state(shared());
  join(state, 1);
  (void)state.tick();
  ASSERT_FALSE(state.pending().empty());
  const ChunkPos target = state.pending().front().position;
  const auto edit_at = [&](std::int32_t dx, orrvik_core::MaterialId material) {
    const orrvik_core::BlockPos block{target.x * 16 + dx, target.y * 16, target.z * 16};
    return ServerMessage{ServerMessage::BlockEdit{
        orrvik_core::proto::Edit{orrvik_core::proto::Edit::Block{block, material}}, std::nullopt}};
  };
  // Edits for a chunk in flight wait for it, in the order they came.
  EXPECT_TRUE(state.broadcast(Broadcast{std::nullopt, edit_at(1, 7)}).messages.empty());
  EXPECT_TRUE(state.broadcast(Broadcast{std::nullopt, edit_at(2, 8)}).messages.empty());
  (void)answer_all(target);
  const auto out = state.tick().messages;
  const auto fluid = std::find_if(out.begin(), out.end(), [](const ServerMessage& m) {
    return std::holds_alternative<ServerMessage::ChunkFluid>(m.value);
  });
  ASSERT_NE(fluid, out.end());
  ASSERT_GE(std::distance(fluid, out.end()), 4);
  EXPECT_EQ(std::get<ServerMessage::ChunkFluid>(fluid->value).pos, target);
  EXPECT_EQ(std::get<ServerMessage::Chunk>((fluid + 1)->value).pos, target);
  EXPECT_EQ(*(fluid + 2), edit_at(1, 7));
  EXPECT_EQ(*(fluid + 3), edit_at(2, 8));
  EXPECT_TRUE(state.streamer()->sent.contains(target));
  // Delivered now: the next edit is written at once.
  EXPECT_EQ(state.broadcast(Broadcast{std::nullopt, edit_at(3, 9)}).messages.size(), 1u);
}

template <class Kind>
std::vector<ChunkPos> positions_of(const std::vector<ServerMessage>& messages) {
  std::vector<ChunkPos> out;
  for (const auto& m : all_of<Kind>(messages)) out.push_back(m.pos);
  return out;
}

TEST_F(ServeStateTest, AfterALagTheHeldChunksGoAgainAndAnswersInFlightAreJudgedByWhatTheyHold) {
  ServeState state(shared());
  join(state, 1);
  (void)state.tick();
  const std::vector<ChunkPos> first = answer_all(std::nullopt, 40);
  ASSERT_EQ(first.size(), 11u);
  EXPECT_EQ(count_of<ServerMessage::Chunk>(state.tick().messages), 11u);
  ASSERT_EQ(state.pending().size(), 11u);  // the next ones, asked for by that tick
  std::vector<ChunkPos> second;
  for (const PendingChunk& p : state.pending()) second.push_back(p.position);

  // Broadcasts before 100 were missed. Nothing is forgotten (every held chunk lies within
  // the view) and the requests in flight stay.
  EXPECT_TRUE(state.lagged(100).messages.empty());
  EXPECT_EQ(state.pending().size(), 11u);
  EXPECT_EQ(state.streamer()->in_flight.size(), 11u);

  // Answers read before broadcast 100 are written, yet they stay stale; the nearest held
  // chunks are asked for again first.
  (void)answer_all(std::nullopt, 99);
  EXPECT_EQ(positions_of<ServerMessage::Chunk>(state.tick().messages), second);
  for (const ChunkPos& p : second) {
    EXPECT_TRUE(state.streamer()->sent.contains(p) && state.streamer()->stale.contains(p));
  }
  std::vector<ChunkPos> asked;
  for (const PendingChunk& p : state.pending()) asked.push_back(p.position);
  EXPECT_EQ(asked, first);

  // Read from broadcast 100 on, they hold every missed edit: fresh.
  (void)answer_all(std::nullopt, 100);
  EXPECT_EQ(positions_of<ServerMessage::Chunk>(state.tick().messages), first);
  for (const ChunkPos& p : first) EXPECT_FALSE(state.streamer()->stale.contains(p));
  EXPECT_TRUE(state.streamer()->stale.contains(second.front()));
}

// The player's serve task falls behind the broadcast stream again and again: a flood of
// edits through the chunks it holds overruns its ring between each request and its
// answer. It must still receive its chunks meanwhile, and once the flood ends its copy of
// every chunk must match the world's.
TEST_F(ServeStateTest, APlayerThatLagsAgainAndAgainStillGetsItsChunksAndCatchesUp) {
  setup_.view_distance = 1;
  setup_.vertical_view_distance = 1;
  auto receiver = shared()->subscribe_broadcast();  // as the task does, before the handshake
  ServeState state(shared());
  join(state, 1);
  const std::vector<ChunkPos> view =
      orrvik_core::interest::chunks_around(state.streamer()->centre, 1, 1);
  ASSERT_EQ(view.size(), 15u);

  // The world holds one material per chunk (its latest edit's); a chunk's bytes say which,
  // and the client's copy is what the messages written to it make of it.
  std::map<ChunkPos, orrvik_core::MaterialId> world;
  std::map<ChunkPos, orrvik_core::MaterialId> client;
  std::uint16_t edits = 0;
  std::size_t chunks_written = 0;
  std::size_t lags = 0;
  // `n` edits, round the first `spread` chunks of the view.
  const auto edit = [&](std::size_t n, std::size_t spread) {
    for (std::size_t i = 0; i < n; ++i) {
      const ChunkPos at = view[i % spread];
      world[at] = ++edits;
      const orrvik_core::BlockPos block{at.x * 16, at.y * 16, at.z * 16};
      shared()->broadcast_in(
          kOverworld, ServerMessage::BlockEdit{
                          orrvik_core::proto::Edit{orrvik_core::proto::Edit::Block{block, edits}},
                          std::nullopt});
    }
  };
  const auto answer = [&] {
    for (auto& request : shared()->take_chunk_requests()) {
      Served served;
      served.broadcasts = shared()->broadcasts_sent();
      const orrvik_core::MaterialId held = world[request.position];
      served.bytes = {static_cast<std::uint8_t>(held & 0xFF), static_cast<std::uint8_t>(held >> 8)};
      (void)request.reply.send(std::move(served));
    }
  };
  const auto write = [&](const Outbox& out) {
    for (const ServerMessage& m : out.messages) {
      if (const auto* chunk = std::get_if<ServerMessage::Chunk>(&m.value)) {
        ++chunks_written;
        client[chunk->pos] =
            static_cast<orrvik_core::MaterialId>(chunk->blob.at(0) | (chunk->blob.at(1) << 8));
      } else if (const auto* e = std::get_if<ServerMessage::BlockEdit>(&m.value)) {
        const auto& block = std::get<orrvik_core::proto::Edit::Block>(e->edit.value);
        const auto held = client.find(block.at.chunk());
        if (held != client.end()) held->second = block.material;
      } else if (const auto* gone = std::get_if<ServerMessage::ForgetChunk>(&m.value)) {
        client.erase(gone->pos);
      }
    }
  };
  // What the serve task does with each item of its broadcast receiver.
  const auto take_broadcasts = [&] {
    while (auto item = receiver.try_recv()) {
      if (const auto* b = std::get_if<Broadcast>(&*item)) {
        write(state.broadcast(*b));
      } else if (std::holds_alternative<runtime::Lagged>(*item)) {
        ++lags;
        write(state.lagged(receiver.position()));
      }
    }
  };

  // Each round: edits through every chunk, which the task takes (those for chunks in flight
  // are held), then a flood of more than the ring keeps: its first part, which the task
  // misses, through every chunk again, the rest through one. The simulation reads the
  // chunks asked for after the flood on even rounds (they hold every missed edit) and
  // before it on odd ones (they lack some). The last round is an even one: the edits held
  // before its lag must not follow answers that hold the later, missed ones.
  constexpr int kRounds = 31;
  for (int round = 0; round < kRounds; ++round) {
    write(state.tick());
    edit(3 * view.size(), view.size());
    take_broadcasts();
    if (round % 2 == 1) answer();
    edit(3 * view.size(), view.size());
    edit(kBroadcastCapacity, 1);
    if (round % 2 == 0) answer();
    take_broadcasts();
  }
  EXPECT_EQ(lags, static_cast<std::size_t>(kRounds));
  // Every chunk of the view reached the client several times while it lagged.
  EXPECT_GE(chunks_written, 3 * view.size());
  for (const ChunkPos& p : view) EXPECT_TRUE(client.contains(p)) << p.x << " " << p.y << " " << p.z;

  // Then a few edits a round through one chunk, which the ring keeps: the stale chunks go
  // again and the later edits arrive.
  for (int round = 0; round < 10; ++round) {
    write(state.tick());
    answer();
    edit(7, 1);
    take_broadcasts();
  }
  write(state.tick());
  EXPECT_EQ(lags, static_cast<std::size_t>(kRounds));
  EXPECT_TRUE(state.streamer()->stale.empty());
  for (const ChunkPos& p : view) {
    ASSERT_TRUE(client.contains(p));
    EXPECT_EQ(client[p], world[p]) << p.x << " " << p.y << " " << p.z;
  }
}

TEST_F(ServeStateTest, AnUnansweredRequestLeavesTheFlight) {
  ServeState state(shared());
  join(state, 1);
  (void)state.tick();
  const std::size_t dropped = shared()->take_chunk_requests().size();  // replies dropped unsent
  ASSERT_GT(dropped, 0u);
  const auto out = state.tick().messages;
  EXPECT_EQ(count_of<ServerMessage::Chunk>(out), 0u);
  // Every position came free and was asked for again.
  EXPECT_EQ(state.pending().size(), 11u);
  EXPECT_EQ(shared()->queued_chunk_requests(), 11u);
}

TEST_F(ServeStateTest, BroadcastsReachOnlyPlayersInTheirDomain) {
  ServeState waiting(shared());
  const ServerMessage chat{ServerMessage::Chat{std::nullopt, "hello"}};
  EXPECT_TRUE(waiting.broadcast(Broadcast{std::nullopt, chat}).messages.empty());

  ServeState state(shared());
  join(state, 1);
  EXPECT_EQ(state.broadcast(Broadcast{std::nullopt, chat}).messages.size(), 1u);
  EXPECT_EQ(state.broadcast(Broadcast{std::string("overworld"), chat}).messages.size(), 1u);
  EXPECT_TRUE(state.broadcast(Broadcast{std::string("nether"), chat}).messages.empty());
}

TEST_F(ServeStateTest, MovingToAnotherDomainChangesItAndSendsItsSky) {
  ServeState state(shared());
  join(state, 1);
  (void)state.tick();
  (void)answer_all();
  (void)state.tick();
  ASSERT_FALSE(state.streamer()->sent.empty());
  ASSERT_FALSE(state.pending().empty());
  const auto uuid = testing::person(1).uuid_as_root();
  {
    std::lock_guard lock(shared()->bodies()->mutex);
    shared()->bodies()->map.at(uuid).domain = "nether";
  }
  const auto out = state.tick().messages;
  ASSERT_GE(out.size(), 2u);
  const auto changed = std::find_if(out.begin(), out.end(), [](const ServerMessage& m) {
    return std::holds_alternative<ServerMessage::DomainChanged>(m.value);
  });
  ASSERT_NE(changed, out.end());
  EXPECT_EQ(std::get<ServerMessage::DomainChanged>(changed->value).domain, "nether");
  EXPECT_TRUE(std::holds_alternative<ServerMessage::SkyTable>((changed + 1)->value));
  EXPECT_EQ(count_of<ServerMessage::ForgetChunk>(out), 0u);
  EXPECT_EQ(state.streamer()->domain, "nether");
  // Requests of the old domain are no longer waited for; the new domain's are.
  for (const auto& p : state.pending())
    EXPECT_TRUE(state.streamer()->in_flight.contains(p.position));
  for (auto& request : shared()->take_chunk_requests()) {
    if (request.domain == "overworld") (void)request.reply.send(Served{});
  }
  EXPECT_EQ(count_of<ServerMessage::Chunk>(state.tick().messages), 0u);
}

TEST_F(ServeStateTest, TheFlyBitNeedsThePermissionToFly) {
  struct Case {
    bool is_operator;
    bool flies;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    setup_ = testing::basic_setup();
    if (c.is_operator) setup_.operators.insert(testing::person(1).uuid_as_root());
    shared_.reset();
    ServeState state(shared());
    join(state, 1);
    ClientMessage::PlayerInput input;
    input.seq = 1;
    input.movement = {1.0f, 0.5f, -1.0f};
    input.flags = orrvik_core::proto::kInputFly | orrvik_core::proto::kInputJump |
                  orrvik_core::proto::kInputSneak | orrvik_core::proto::kInputSprint;
    (void)send(state, ClientMessage{input});
    std::lock_guard lock(shared()->bodies()->mutex);
    const auto& pending =
        shared()->bodies()->map.at(testing::person(1).uuid_as_root()).input.pending();
    ASSERT_EQ(pending.size(), 1u);
    const auto& intent = pending.begin()->second;
    EXPECT_EQ(intent.fly, c.flies);
    EXPECT_TRUE(intent.jump);
    EXPECT_EQ(intent.gait, orrvik_core::phys::Gait::Sneak);
    EXPECT_EQ(intent.walk, (std::array<float, 2>{1.0f, -1.0f}));
  }
}

TEST_F(ServeStateTest, InWorldRequestsGoToTheirQueues) {
  ServeState state(shared());
  join(state, 1);
  const auto uuid = testing::person(1).uuid_as_root();
  (void)send(state, ClientMessage{ClientMessage::Chat{"hi"}});
  (void)send(state, ClientMessage{ClientMessage::Punch{42}});
  (void)send(state, ClientMessage{ClientMessage::Action{"demo:jump", true}});
  (void)send(state, ClientMessage{ClientMessage::SetSetting{"demo:volume", 3}});
  EXPECT_EQ(shared()->drain_chat(), (std::vector<QueuedChat>{{uuid, "hi"}}));
  EXPECT_EQ(shared()->drain_punches(), (std::vector<QueuedPunch>{{uuid, 42}}));
  EXPECT_EQ(shared()->drain_actions(), (std::vector<QueuedAction>{{uuid, "demo:jump", true}}));
  EXPECT_EQ(shared()->drain_settings(), (std::vector<QueuedSetting>{{uuid, "demo:volume", 3}}));
  // A full settings queue drops the request.
  for (std::size_t i = 0; i < kQueueLimit; ++i) ASSERT_TRUE(shared()->queue_setting(uuid, "x", 0));
  (void)send(state, ClientMessage{ClientMessage::SetSetting{"demo:volume", 4}});
  const auto settings = shared()->drain_settings();
  EXPECT_EQ(settings.size(), kQueueLimit);
  EXPECT_EQ(settings.back().setting, "x");
}

TEST_F(ServeStateTest, RequestedContentGoesOutInSlicesOnTheTicks) {
  ::orrvik_core::testing::TempDir dir;
  dir.write("big.png", std::string(orrvik_server::content::Transfers::kSliceBytes + 10, 'x'));
  dir.write("small.ogg", "ogg");
  ASSERT_TRUE(setup_.content.add_mod_with("demo", dir.path(), {}));
  const auto big = *setup_.content.hash_of("demo", "big.png");
  const auto small = *setup_.content.hash_of("demo", "small.ogg");
  orrvik_core::proto::Bytes32 unknown{};
  unknown.fill(0xEE);
  orrvik_core::log::Capture capture;
  const auto request = [](std::vector<orrvik_core::proto::Bytes32> hashes) {
    return ClientMessage{ClientMessage::ContentRequest{std::move(hashes)}};
  };

  ServeState state(shared());
  const auto identity = testing::person(1);
  const Outbox greeted = send(state, testing::hello(identity, "Ada"));
  // Before authentication a request is refused by the session and nothing is queued.
  {
    ServeState early(shared());
    (void)send(early, testing::hello(identity, "Ada"));
    EXPECT_TRUE(send(early, request({big})).close);
    EXPECT_FALSE(early.ticking());
  }
  const auto challenge = std::get<ServerMessage::Challenge>(greeted.messages.at(1).value);
  (void)send(state, testing::answer(identity, challenge, shared()->fingerprint));
  EXPECT_FALSE(state.ticking());
  EXPECT_TRUE(send(state, request({big, unknown, small, big})).messages.empty());
  EXPECT_TRUE(capture.contains("content requested asked=4 accepted=2"));
  EXPECT_TRUE(state.ticking());

  // Two slices a tick, each one compressed frame of the file's bytes.
  constexpr auto kSlice = orrvik_server::content::Transfers::kSliceBytes;
  const auto first = all_of<ServerMessage::ContentSlice>(state.tick().messages);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].hash, big);
  EXPECT_EQ(first[0].offset, 0u);
  EXPECT_EQ(raw_of(first[0]), std::vector<std::uint8_t>(kSlice, 'x'));
  EXPECT_EQ(first[1].hash, big);
  EXPECT_EQ(first[1].offset, kSlice);
  EXPECT_EQ(first[1].total, kSlice + 10);
  EXPECT_EQ(raw_of(first[1]), std::vector<std::uint8_t>(10, 'x'));
  EXPECT_TRUE(state.ticking());
  const auto second = all_of<ServerMessage::ContentSlice>(state.tick().messages);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].hash, small);
  EXPECT_EQ(raw_of(second[0]), (std::vector<std::uint8_t>{'o', 'g', 'g'}));
  EXPECT_FALSE(state.ticking());
  // What was accepted once is not sent again.
  (void)send(state, request({small}));
  EXPECT_TRUE(capture.contains("content requested asked=1 accepted=0"));
  EXPECT_FALSE(state.ticking());
}

// One player is in the world once: a second connection of the same player replaces the
// first, and the player leaves only when the last of its slots goes.
TEST_F(ServeStateTest, ASecondJoinReplacesTheFirstAndThePlayerStaysUntilTheLastSlot) {
  const auto uuid = testing::person(1).uuid_as_root();
  auto first = std::make_unique<ServeState>(shared());
  join(*first, 1);
  auto kicks = shared()->subscribe_kicks();
  auto second = std::make_unique<ServeState>(shared());
  join(*second, 1);

  auto item = kicks.try_recv();
  ASSERT_TRUE(item.has_value());
  const Kick& kick = std::get<Kick>(*item);
  EXPECT_EQ(kick.player, uuid);
  // The older connection closes with the reason; the newer one stays.
  const auto closing = first->kick(kick);
  ASSERT_TRUE(closing.has_value());
  EXPECT_TRUE(closing->close);
  EXPECT_EQ(closing->messages, (std::vector<ServerMessage>{ServerMessage{ServerMessage::Disconnect{
                                   {DisconnectReason::Kicked{std::string(kReplacedReason)}}}}}));
  EXPECT_FALSE(second->kick(kick).has_value());

  first.reset();
  EXPECT_TRUE(shared()->is_online(uuid));
  EXPECT_TRUE(shared()->player_place(uuid).has_value());
  EXPECT_EQ(shared()->online.load(), 1u);
  second.reset();
  EXPECT_FALSE(shared()->is_online(uuid));
  EXPECT_FALSE(shared()->player_place(uuid).has_value());
  EXPECT_EQ(shared()->online.load(), 0u);

  // The newer connection may also go first (it failed before the older one saw its
  // kick): the player stays while the older one lives.
  first = std::make_unique<ServeState>(shared());
  join(*first, 1);
  second = std::make_unique<ServeState>(shared());
  join(*second, 1);
  second.reset();
  EXPECT_TRUE(shared()->is_online(uuid));
  EXPECT_TRUE(shared()->player_place(uuid).has_value());
  first.reset();
  EXPECT_FALSE(shared()->is_online(uuid));
  EXPECT_FALSE(shared()->player_place(uuid).has_value());
}

TEST_F(ServeStateTest, KicksNameTheirConnections) {
  ServeState state(shared());
  join(state, 1);
  const auto uuid = testing::person(1).uuid_as_root();
  const auto key = testing::person(1).public_key();
  const auto other_key = testing::person(2).public_key();
  EXPECT_TRUE(state.kick(Kick{uuid, "bye", std::nullopt, std::nullopt}).has_value());
  EXPECT_FALSE(state.kick(Kick{testing::player(9), "bye", std::nullopt, std::nullopt}));
  // After a rebind only connections signed in with a revoked key go.
  EXPECT_FALSE(state.kick(Kick{uuid, "revoked", std::nullopt, key}));
  EXPECT_TRUE(state.kick(Kick{uuid, "revoked", std::nullopt, other_key}).has_value());
  // Before the player is authenticated no kick applies.
  ServeState fresh(shared());
  EXPECT_FALSE(fresh.kick(Kick{uuid, "bye", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
