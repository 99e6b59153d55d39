// The in-world session's per-frame costs: reconciling the predicted body with a server
// state that leaves 64 inputs to replay over the 27 chunks around the player, and the
// interpolated poses of 4,096 mirrored entities.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/smoke.h"
#include "client/entities/entities.h"
#include "client/predict/predictor.h"
#include "tests/core/support/chunk_map.h"

namespace bench_client_session {

namespace {

using namespace std::chrono_literals;
namespace phys = orrvik_core::phys;
namespace predict = client::predict;
namespace entities = client::entities;
using orrvik_core::testing::ChunkMap;
using orrvik_core::testing::kIce;
using orrvik_core::testing::kPlant;
using orrvik_core::testing::kRestOnFloor;
using orrvik_core::testing::kStone;

constexpr orrvik_core::MaterialId kPassable[] = {kPlant};
constexpr phys::Friction kFrictions[] = {{kIce, 0.0f}};

// The 27 chunks (-1..1)³ of air, a stone floor under chunk (0, 0, 0) and a row of one-block
// steps across the walk.
ChunkMap course() {
  ChunkMap world;
  world.add_air({-1, -1, -1}, {1, 1, 1});
  world.fill({0, 0, 0}, {15, 0, 15}, orrvik_core::block::Full{kStone});
  world.fill({12, 1, 0}, {12, 1, 15}, orrvik_core::block::Full{kStone});
  world.fill({6, 1, 6}, {9, 1, 9}, orrvik_core::block::Full{kIce});
  return world;
}

// A motion that has predicted 65 walking inputs of which the server has applied the first:
// 64 remain to be replayed on every reconciliation.
predict::Motion walked(const predict::World& world) {
  predict::Motion motion;
  predict::Predictor p;
  p.position = {6.0f, kRestOnFloor, 6.0f};
  p.on_ground = true;
  motion.predictor = p;
  const phys::Intent walk{{0.6f, 0.8f}, phys::Gait::Walk, false, false};
  for (std::uint64_t n = 1; n <= 65; ++n) {
    phys::Voxels view = predict::view_of(world, motion.predictor->chunk);
    motion.predictor->predict(view, n, walk, predict::Tuning::scaled(1, 1));
  }
  motion.input_seq = 5;  // the counter's target: no inputs are added or dropped
  motion.last_controls = walk;
  return motion;
}

void BM_Reconcile(benchmark::State& state) {
  const ChunkMap chunks = course();
  const predict::World world{&chunks, kPassable, kFrictions, {}};
  const predict::Motion start = walked(world);
  const predict::Remembered& first = start.predictor->remembered.front();
  orrvik_core::proto::server_message::PlayerState server;
  server.tick = first.input;
  server.chunk = first.chunk;
  server.pos = {first.position[0] + 0.5f, first.position[1], first.position[2]};  // off by half
  server.vel = first.velocity;
  server.on_ground = first.on_ground;

  for (auto _ : state) {
    predict::Motion motion = start;  // a copy of 64 pending and 65 remembered entries
    predict::reconcile(motion, world, server);
    benchmark::DoNotOptimize(motion.predictor->position);
    if (motion.predictor->pending.size() != 64) state.SkipWithError("expected 64 replayed");
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Reconcile)->Unit(benchmark::kMicrosecond);

// 4,096 entities with four samples each, 50 ms apart, as the server's state messages
// leave them; every frame asks each for its pose.
void BM_Pose(benchmark::State& state) {
  const std::size_t count = orrvik_bench::smoke_sized<std::size_t>(4096, 64);
  entities::Entities mirror;
  std::vector<orrvik_core::proto::EntityDef> spawned(count);
  for (std::size_t i = 0; i < count; ++i) {
    spawned[i].id = i + 1;
    spawned[i].chunk = {static_cast<std::int32_t>(i % 16), 0, static_cast<std::int32_t>(i / 16)};
    spawned[i].local = {24, 3, 24};
  }
  mirror.spawned(spawned, 0ms);
  for (std::uint64_t tick = 1; tick <= 3; ++tick) {
    std::vector<orrvik_core::proto::EntityDelta> deltas(count);
    for (std::size_t i = 0; i < count; ++i) {
      deltas[i].id = i + 1;
      deltas[i].chunk = spawned[i].chunk;
      deltas[i].local = {24.0f + static_cast<float>(tick), 3, 24};
      deltas[i].yaw = static_cast<std::uint8_t>(tick * 40 + i);
    }
    mirror.moved(tick, deltas, std::chrono::milliseconds(50 * tick));
  }

  entities::Duration t = 180ms;  // between the second and third samples, 100 ms back
  for (auto _ : state) {
    float sum = 0;
    for (const auto& [id, entity] : mirror.all()) {
      if (auto pose = entity.pose(t)) sum += pose->position[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_Pose)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_client_session
