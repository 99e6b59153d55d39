// The session's particles and targeting over held chunks, as each frame asks them: spawning
// a burst into the last free places under the cap of 8,192 live, one frame's advance of a
// full list whose particles all test their cell, the looked-at cell through open air to the
// end of the reach and onto the ground, and the selection outline of a ground block.
#include <benchmark/benchmark.h>

#include <array>
#include <numbers>
#include <set>
#include <vector>

#include "client/app/targeting.h"
#include "client/particles/particles.h"
#include "client/world/chunk_store.h"

namespace bench_client_world {

namespace {

using client::app::Aim;
using client::particles::kMaxLive;
using client::particles::System;
using orrvik_core::Chunk;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;

constexpr MaterialId kStone = 5;
constexpr MaterialId kPlant = 7;
constexpr MaterialId kChest = 9;
constexpr std::array<MaterialId, 1> kPassable{kPlant};
constexpr std::array<float, 3> kLight{1, 1, 1};

/// Three by three by three chunks around the origin: air from y = 0 up, stone below.
client::world::ChunkStore terrain() {
  client::world::ChunkStore store;
  for (std::int32_t x = -1; x <= 1; ++x) {
    for (std::int32_t y = -1; y <= 1; ++y) {
      for (std::int32_t z = -1; z <= 1; ++z) {
        const ChunkPos pos{x, y, z};
        store.insert(pos, Chunk::filled(pos, y < 0 ? kStone : orrvik_core::material::kAir));
      }
    }
  }
  return store;
}

/// A burst of 256 still, long-lived, colliding particles over 24 blocks of air.
orrvik_core::particle::Burst burst() {
  orrvik_core::particle::Burst b;
  b.pos = {0, 12, 0};
  b.count = 256;
  b.colour = {200, 180, 160, 255};
  b.size = 0.1f;
  b.lifetime = 30;
  b.area = {16, 8, 16};
  b.spread = 0;
  b.collide = true;
  return b;
}

void BM_ParticlesSpawnIntoTheLastPlaces(benchmark::State& state) {
  System system;
  const orrvik_core::particle::Burst full = burst();
  while (system.particles.size() < kMaxLive) system.spawn(full, kLight, 1);
  for (auto _ : state) {
    system.particles.resize(kMaxLive - full.count);
    system.spawn(full, kLight, 0.5f);
    benchmark::DoNotOptimize(system.particles.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * full.count);
}
BENCHMARK(BM_ParticlesSpawnIntoTheLastPlaces)->Unit(benchmark::kMicrosecond);

void BM_ParticlesAdvanceFullList(benchmark::State& state) {
  const client::world::ChunkStore store = terrain();
  System system;
  while (system.particles.size() < kMaxLive) system.spawn(burst(), kLight, 1);
  for (auto _ : state) {
    // Still particles of a 30 s life: all of them live through any run's frames.
    system.advance(store, kPassable, 1.0f / 60.0f);
    benchmark::DoNotOptimize(system.particles.data());
    for (auto& p : system.particles) p.age = 0;
  }
  if (system.particles.size() != kMaxLive) state.SkipWithError("particles died");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMaxLive);
}
BENCHMARK(BM_ParticlesAdvanceFullList)->Unit(benchmark::kMicrosecond);

/// A body standing on the stone of `terrain()`, a block brush in hand.
struct Scene {
  client::world::ChunkStore store = terrain();
  client::predict::Predictor body;
  std::set<MaterialId> whole{kChest};
  std::vector<orrvik_core::proto::ToolDef> tools{
      {.id = "pick", .name = "Pick", .brush = "block", .default_ = true}};

  Scene() { body.position = {24.5f, 0.0f, 24.5f}; }

  Aim aim(float pitch) const {
    return Aim{.chunks = &store,
               .body = &body,
               .yaw = 0.3f,
               .pitch = pitch,
               .tools = tools,
               .held_tool = 0,
               .whole = &whole,
               .dig_target = std::nullopt};
  }
};

constexpr float kUpward = 0.2f;                              // nothing within reach
constexpr float kDownward = -std::numbers::pi_v<float> / 6;  // the ground ahead

/// Argument 0: a little upward through open air to the end of the reach; 1: onto the ground.
void BM_LookingAt(benchmark::State& state) {
  const Scene scene;
  const bool ground = state.range(0) == 1;
  const Aim aim = scene.aim(ground ? kDownward : kUpward);
  for (auto _ : state) {
    auto hit = client::app::looking_at(aim);
    if (hit.has_value() != ground) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_LookingAt)->Arg(0)->Arg(1);

void BM_SelectionOfAGroundBlock(benchmark::State& state) {
  const Scene scene;
  const Aim aim = scene.aim(kDownward);
  for (auto _ : state) {
    auto cells = client::app::selection(aim);
    if (cells.size() != 27) state.SkipWithError("not a whole stone block");
    benchmark::DoNotOptimize(cells);
  }
}
BENCHMARK(BM_SelectionOfAGroundBlock);

}  // namespace

}  // namespace bench_client_world
