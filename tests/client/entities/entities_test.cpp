// The entity mirror: which records change it, how many samples an entity keeps, and the pose
// drawn 100 ms behind the frame.
#include "client/entities/entities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "tests/client/support/counting_new.h"

namespace client::entities {
namespace {

using namespace std::chrono_literals;
namespace proto = orrvik_core::proto;

constexpr float kTurn = 6.2831855f;
constexpr float kQuarterTurn = 1.5707964f;

std::atomic<const void*> g_sink = nullptr;  // keeps a test allocation from being elided

proto::StackDef stack(orrvik_core::MaterialId material, std::uint32_t units) {
  proto::StackDef def;
  def.material = material;
  def.units = units;
  return def;
}

proto::EntityDef spawn_record(std::uint64_t id) {
  proto::EntityDef def;
  def.id = id;
  def.chunk = {1, 2, 3};
  def.local = {4, 5, 6};
  def.velocity = {9, 9, 9};
  def.yaw = 64;
  def.pitch = -127;
  def.anim = 2;
  def.model = "mod:pig";
  def.collider = std::array<float, 2>{1.8f, 2.7f};
  def.item = stack(7, 27);
  def.hands = {stack(3, 1), std::nullopt};
  def.nametag = "Porky";
  def.colour = {255, 0, 51};
  return def;
}

proto::EntityDelta delta(std::uint64_t id, orrvik_core::ChunkPos chunk, std::array<float, 3> at,
                         std::uint8_t yaw = 0, std::int8_t pitch = 0, std::uint8_t gait = 0,
                         std::array<std::uint8_t, 3> tint = {0, 0, 0}) {
  return proto::EntityDelta{id, chunk, at, {0, 0, 0}, yaw, pitch, gait, tint};
}

std::vector<std::uint64_t> sample_ticks(const Entity& entity) {
  std::vector<std::uint64_t> ticks;
  for (const Sample& s : entity.samples) ticks.push_back(s.tick);
  return ticks;
}

TEST(Entities, SpawningKeepsTheRecordAndOneSample) {
  Entities mirror;
  const std::vector defs{spawn_record(5)};
  mirror.spawned(defs, 250ms);
  const Entity* pig = mirror.find(5);
  ASSERT_NE(pig, nullptr);
  ASSERT_EQ(pig->samples.size(), 1u);
  EXPECT_EQ(pig->samples[0], (Sample{250ms, 0, {1, 2, 3}, {4, 5, 6}, 64, -127, 2, {255, 0, 51}}));
  EXPECT_EQ(pig->model, "mod:pig");
  EXPECT_EQ(pig->nametag, "Porky");
  EXPECT_EQ(pig->item, defs[0].item);
  EXPECT_EQ(pig->hands, defs[0].hands);
  EXPECT_EQ(pig->size, (std::array<float, 2>{1.8f, 2.7f}));

  // One sample: the spawn state whatever the time, converted to radians and unit tints.
  const Pose spawn{
      {1, 2, 3}, {4, 5, 6}, 64 * kTurn / 256, -127 * kQuarterTurn / 127, {1.0f, 0.0f, 51 / 255.0f},
      2};
  for (const auto t : {0ms, 50ms, 350ms, 100000ms}) EXPECT_EQ(pig->pose(t), spawn);
}

TEST(Entities, RespawningAnIdStartsItAgain) {
  Entities mirror;
  mirror.spawned(std::vector{spawn_record(5)}, 0ms);
  mirror.moved(3, std::vector{delta(5, {}, {1, 1, 1})}, 50ms);
  proto::EntityDef again = spawn_record(5);
  again.hands = {};
  again.model.reset();
  mirror.spawned(std::vector{again}, 1s);
  const Entity* pig = mirror.find(5);
  ASSERT_NE(pig, nullptr);
  EXPECT_EQ(sample_ticks(*pig), std::vector<std::uint64_t>{0});
  EXPECT_EQ(pig->samples[0].received, 1s);
  EXPECT_EQ(pig->hands, proto::Hands{});
  EXPECT_EQ(pig->model, std::nullopt);
}

TEST(Entities, DespawnAndRearmTouchOnlyEntitiesPresent) {
  Entities mirror;
  mirror.spawned(std::vector{spawn_record(1), spawn_record(2)}, 0ms);
  const proto::Hands sword{stack(9, 1), stack(4, 2)};
  mirror.rearmed(std::vector{proto::EntityHands{2, sword}, proto::EntityHands{77, sword}});
  EXPECT_EQ(mirror.find(2)->hands, sword);
  EXPECT_EQ(mirror.find(77), nullptr);

  // Both hands absent empties both.
  mirror.rearmed(std::vector{proto::EntityHands{2, {}}});
  EXPECT_EQ(mirror.find(2)->hands, proto::Hands{});
  EXPECT_EQ(mirror.find(1)->hands, spawn_record(1).hands);

  mirror.despawned(std::vector<std::uint64_t>{1, 99});
  EXPECT_EQ(mirror.find(1), nullptr);
  ASSERT_EQ(mirror.all().size(), 1u);
  EXPECT_EQ(mirror.all().begin()->first, 2u);
}

TEST(Entities, MovementKeepsTheFourNewestSamplesInTickOrder) {
  Entities mirror;
  mirror.spawned(std::vector{spawn_record(5)}, 0ms);

  // Never spawned: nothing changes, nothing is created.
  mirror.moved(1, std::vector{delta(6, {}, {1, 1, 1})}, 10ms);
  EXPECT_EQ(mirror.find(6), nullptr);
  EXPECT_EQ(mirror.all().size(), 1u);

  mirror.moved(10, std::vector{delta(5, {}, {1, 1, 1})}, 10ms);
  mirror.moved(10, std::vector{delta(5, {}, {2, 2, 2})}, 20ms);  // repeated tick
  mirror.moved(9, std::vector{delta(5, {}, {3, 3, 3})}, 30ms);   // late message
  const Entity* pig = mirror.find(5);
  EXPECT_EQ(sample_ticks(*pig), (std::vector<std::uint64_t>{0, 10}));
  EXPECT_EQ(pig->samples.back().position, (std::array<float, 3>{1, 1, 1}));

  // Six more ticks: the four newest stay, oldest first.
  for (std::uint64_t tick = 11; tick <= 16; ++tick) {
    mirror.moved(tick, std::vector{delta(5, {}, {0, 0, 0})}, tick * 50ms);
  }
  EXPECT_EQ(sample_ticks(*pig), (std::vector<std::uint64_t>{13, 14, 15, 16}));
}

/// An entity with samples at 1.00 s and 1.05 s, then more as a test adds them.
struct Walk : ::testing::Test {
  Entities mirror;
  Walk() { mirror.spawned(std::vector{spawn_record(5)}, 0ms); }
  void at(std::uint64_t tick, std::chrono::milliseconds received, proto::EntityDelta d) {
    d.id = 5;
    mirror.moved(tick, std::vector{d}, received);
  }
  const Entity& pig() const { return *mirror.find(5); }
};

TEST_F(Walk, HalfwayBetweenTwoSamplesAndNoFurtherThanTheNewest) {
  // A fresh spawn at 1.00 s replaces the one at 0 s, so the two samples are 1.00 and 1.05.
  proto::EntityDef start = spawn_record(5);
  start.chunk = {0, 0, 0};
  start.local = {0, 10, 0};
  start.yaw = 0;
  start.pitch = 0;
  start.anim = 1;
  start.colour = {0, 0, 0};
  mirror.spawned(std::vector{start}, 1000ms);
  at(1, 1050ms, delta(5, {0, 0, 0}, {2, 12, -4}, 10, 127, 7, {255, 255, 0}));

  const Pose half = *pig().pose(1125ms);
  EXPECT_EQ(half.chunk, (orrvik_core::ChunkPos{0, 0, 0}));
  EXPECT_EQ(half.position, (std::array<float, 3>{1, 11, -2}));
  EXPECT_FLOAT_EQ(half.yaw, 5 * kTurn / 256);
  EXPECT_FLOAT_EQ(half.pitch, kQuarterTurn / 2);
  EXPECT_FLOAT_EQ(half.tint[0], 0.5f);
  EXPECT_FLOAT_EQ(half.tint[2], 0.0f);
  EXPECT_EQ(half.gait, 7);  // f = 0.5 takes the later gait

  EXPECT_EQ(pig().pose(1200ms)->position, (std::array<float, 3>{2, 12, -4}));
  EXPECT_EQ(pig().pose(1200ms)->gait, 7);
  EXPECT_EQ(pig().pose(50ms)->position, (std::array<float, 3>{0, 10, 0}));
  EXPECT_EQ(pig().pose(50ms)->gait, 1);
  // A quarter of the way still shows the earlier gait.
  EXPECT_EQ(pig().pose(1112500us)->gait, 1);
}

TEST_F(Walk, YawTurnsTheShorterWayAndOppositeFacingsTurnForward) {
  struct Case {
    std::uint8_t from, to;
    float halfway_steps;  // a.yaw + d / 2
  };
  for (const Case c : {Case{250, 5, 255.5f}, Case{5, 250, -0.5f}, Case{0, 128, 64.0f},
                       Case{128, 0, 192.0f}, Case{10, 10, 10.0f}}) {
    SCOPED_TRACE(::testing::Message() << int(c.from) << " to " << int(c.to));
    mirror.spawned(std::vector{spawn_record(5)}, 0ms);
    at(1, 1000ms, delta(5, {}, {}, c.from));
    at(2, 1100ms, delta(5, {}, {}, c.to));
    EXPECT_FLOAT_EQ(pig().pose(1150ms)->yaw, c.halfway_steps * kTurn / 256);
  }
}

TEST_F(Walk, CrossingIntoTheNextChunkStaysInTheEarlierChunksFrame) {
  at(1, 1000ms, delta(5, {0, 0, 0}, {47, 0, 0}));
  at(2, 1200ms, delta(5, {1, 0, 0}, {1, 0, 0}));
  const Pose pose = *pig().pose(1150ms);  // r = 1.05 s, f = 0.25
  EXPECT_EQ(pose.chunk, (orrvik_core::ChunkPos{0, 0, 0}));
  EXPECT_FLOAT_EQ(pose.position[0], 47.5f);
}

TEST_F(Walk, PicksThePairAroundTheRenderTime) {
  at(1, 1000ms, delta(5, {}, {0, 0, 0}));
  at(2, 1100ms, delta(5, {}, {10, 0, 0}));
  at(3, 1200ms, delta(5, {}, {10, 20, 0}));
  EXPECT_EQ(pig().pose(1150ms)->position, (std::array<float, 3>{5, 0, 0}));
  EXPECT_EQ(pig().pose(1200ms)->position, (std::array<float, 3>{10, 0, 0}));
  EXPECT_EQ(pig().pose(1250ms)->position, (std::array<float, 3>{10, 10, 0}));
}

TEST_F(Walk, PoseAllocatesNothing) {
  if (!ORRVIK_ALLOC_COUNTING) GTEST_SKIP() << "the sanitizer owns operator new";
  for (std::uint64_t tick = 1; tick <= 3; ++tick) {
    at(tick, tick * 100ms, delta(5, {}, {float(tick), 0, 0}, std::uint8_t(tick * 80)));
  }
  float sum = 0;
  const auto seen = client::testing::watch_allocations([&] {
    for (auto t = 0ms; t <= 500ms; t += 5ms) {
      if (const auto pose = pig().pose(t)) sum += pose->position[0] + pose->yaw;
    }
  });
  EXPECT_EQ(seen.count, 0u);
  EXPECT_GT(sum, 0.0f);

  // The counter does see an allocation.
  const auto control = client::testing::watch_allocations([] {
    auto numbers = std::make_unique<std::vector<int>>(64);
    g_sink = numbers->data();
  });
  EXPECT_GT(control.count, 0u);
}

namespace bounds {

/// A spawn record at `at` (cells) in chunk `chunk`.
proto::EntityDef placed(std::uint64_t id, orrvik_core::ChunkPos chunk, std::array<float, 3> at) {
  proto::EntityDef def = spawn_record(id);
  def.chunk = chunk;
  def.local = at;
  return def;
}

std::vector<std::uint64_t> ids_of(const std::vector<Drawn>& drawn) {
  std::vector<std::uint64_t> ids;
  for (const Drawn& d : drawn) ids.push_back(d.id);
  return ids;
}

}  // namespace bounds

TEST(EntityBounds, SpawnsPastTheMostAreDroppedAndTheFirstDroppedIsNamed) {
  Entities mirror;
  std::vector<proto::EntityDef> batch;
  for (std::uint64_t id = 0; id < kMaxEntities; ++id) batch.push_back(spawn_record(id));
  EXPECT_EQ(mirror.spawned(batch, 0s), std::nullopt);
  // Fresh ids are dropped; a record for a held id still replaces it.
  const std::vector<proto::EntityDef> more{spawn_record(kMaxEntities + 7), spawn_record(3),
                                           spawn_record(kMaxEntities + 5)};
  EXPECT_EQ(mirror.spawned(more, 1s), kMaxEntities + 7);
  EXPECT_EQ(mirror.all().size(), kMaxEntities);
  EXPECT_EQ(mirror.find(3)->samples.front().received, 1s);
  EXPECT_EQ(mirror.find(kMaxEntities + 5), nullptr);
  // A despawn makes room again.
  const std::vector<std::uint64_t> gone{0};
  mirror.despawned(gone);
  EXPECT_EQ(mirror.spawned(std::vector{spawn_record(kMaxEntities + 5)}, 2s), std::nullopt);
  EXPECT_NE(mirror.find(kMaxEntities + 5), nullptr);
}

TEST(EntityBounds, InSightKeepsThoseWithinTheDistancesNearestFirstListedById) {
  using bounds::placed;
  Entities mirror;
  // The viewer stands at cell (24, 24, 24) of chunk (0, 0, 0), seeing 60 cells across and
  // 30 up or down.
  const Sight sight{.chunk = {0, 0, 0}, .position = {24, 24, 24}, .horizontal = 60, .vertical = 30};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  mirror.spawned(
      std::vector{
          placed(1, {0, 0, 0}, {24, 24, 34}),   // 10 cells away
          placed(2, {1, 0, 0}, {30, 24, 24}),   // 54 across: in
          placed(3, {1, 0, 1}, {30, 24, 30}),   // 76 across: out
          placed(4, {0, 1, 0}, {24, 0, 24}),    // 24 up: in
          placed(5, {0, 1, 0}, {24, 10, 24}),   // 34 up: out
          placed(6, {-1, 0, 0}, {46, 24, 24}),  // 26 across, the other way
          placed(7, {0, 0, 0}, {nan, 24, 24}),  // nowhere: out
          placed(8, {0, 0, 0}, {24, 24, 24}),   // on the viewer
      },
      0s);
  EXPECT_EQ(bounds::ids_of(mirror.in_sight(0s, sight)),
            (std::vector<std::uint64_t>{1, 2, 4, 6, 8}));
  // Three at most: the nearest three, still by id.
  EXPECT_EQ(bounds::ids_of(mirror.in_sight(0s, sight, 3)), (std::vector<std::uint64_t>{1, 4, 8}));
  // Each drawn entity carries its pose at the time asked.
  const auto drawn = mirror.in_sight(0s, sight, 1);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].entity, mirror.find(8));
  EXPECT_EQ(drawn[0].pose, mirror.find(8)->pose(0s));
}

TEST(EntityBounds, AFullMirrorDrawsAtMostTheBudget) {
  // Every held entity in the viewer's chunk: a frame draws the budget's nearest.
  Entities mirror;
  std::vector<proto::EntityDef> batch;
  for (std::uint64_t id = 0; id < kMaxEntities; ++id) {
    const float along = static_cast<float>(id % 48);
    batch.push_back(bounds::placed(id, {0, 0, 0}, {along, 0, static_cast<float>(id / 48 % 48)}));
  }
  mirror.spawned(batch, 0s);
  const Sight sight{.chunk = {0, 0, 0}, .position = {0, 0, 0}, .horizontal = 96, .vertical = 48};
  const auto drawn = mirror.in_sight(0s, sight);
  EXPECT_EQ(drawn.size(), kMaxDrawnEntities);
  float farthest = 0;
  for (const Drawn& d : drawn) {
    farthest = std::max(farthest, d.pose.position[0] * d.pose.position[0] +
                                      d.pose.position[2] * d.pose.position[2]);
  }
  // None left out is nearer than the farthest drawn.
  std::size_t nearer_left_out = 0;
  for (const auto& [id, entity] : mirror.all()) {
    const auto& p = entity.samples.front().position;
    if (p[0] * p[0] + p[2] * p[2] < farthest &&
        std::none_of(drawn.begin(), drawn.end(), [&](const Drawn& d) { return d.id == id; })) {
      ++nearer_left_out;
    }
  }
  EXPECT_EQ(nearer_left_out, 0u);
}

}  // namespace
}  // namespace client::entities
