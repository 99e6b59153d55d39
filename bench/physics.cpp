// Body physics and entity costs: one body step in open air and against cell-level
// geometry, one tracker update of 1,000 entities for each of 64 viewers and of 200 players
// who all see each other, crowd separation
// of 200 bodies, and a route search over 32 blocks of flat ground.
#include <benchmark/benchmark.h>

#include <deque>
#include <map>
#include <vector>

#include "core/ent/replicate.h"
#include "core/ent/store.h"
#include "core/phys/body.h"
#include "core/phys/crowd.h"
#include "core/phys/voxels.h"
#include "core/rules/path.h"
#include "tests/core/support/chunk_map.h"

namespace bench_physics {

namespace {

using namespace orrvik_core;
using testing::ChunkMap;

constexpr MaterialId kStone = 2;

// Chunks (-1..1)³ of air with a stone floor under chunk (0, 0, 0) and, over its x 8..15,
// a field of one-cell bumps: every other block carries its bottom cell layer.
ChunkMap terrain() {
  ChunkMap world;
  world.add_air({-1, -1, -1}, {1, 1, 1});
  world.fill({0, 0, 0}, {15, 0, 15}, block::Full{kStone});
  for (std::int32_t x = 8; x <= 15; x += 2) {
    for (std::int32_t z = 0; z <= 15; z += 2) {
      world.set_block({x, 1, z}, block::Partial{kStone, testing::kBottomCells});
    }
  }
  return world;
}

// One step of a body that keeps going through the same scripted moves.
void run_steps(benchmark::State& state, const ChunkMap& world, phys::Body start,
               const phys::Intent& intent) {
  const phys::MoveTuning tuning;
  phys::Body body = start;
  int ticks = 0;
  for (auto _ : state) {
    phys::Voxels v(&world, {0, 0, 0});
    v.fluids = &world;
    body = phys::step_shaped(v, body, intent, tuning, 1.8f, 5.4f);
    benchmark::DoNotOptimize(body);
    if (++ticks == 40) {  // stay inside the fixture
      body = start;
      ticks = 0;
    }
  }
}

void BM_StepOpenAir(benchmark::State& state) {
  const ChunkMap world = terrain();
  run_steps(state, world, {{10.0f, 30.0f, 10.0f}, {0.3f, 0, 0.2f}, 0, false},
            phys::Intent{{1.0f, 0.5f}, phys::Gait::Sprint, false, false});
}
BENCHMARK(BM_StepOpenAir);

void BM_StepOverCellBumps(benchmark::State& state) {
  const ChunkMap world = terrain();
  run_steps(state, world, {{25.0f, 3.0f + phys::kEdge, 4.0f}, {}, 0, true},
            phys::Intent{{1.0f, 0.3f}, phys::Gait::Walk, false, false});
}
BENCHMARK(BM_StepOverCellBumps);

// The `i`-th of a crowd of entities showing `model`, spread over the square of `side` ×
// `side` chunks around the origin.
ent::Entity crowd_member(int i, int side, const char* model) {
  ent::Entity e;
  e.transform.chunk = {i % side - side / 2, 0, (i / side) % side - side / 2};
  e.transform.local = {static_cast<float>(i % 48), 10.0f, static_cast<float>((i * 7) % 48)};
  e.model = model;
  return e;
}

void BM_TrackerUpdate(benchmark::State& state) {
  constexpr int kEntities = 1000;
  constexpr int kViewers = 64;
  ent::Entities store;
  for (int i = 0; i < kEntities; ++i) store.spawn(crowd_member(i, 9, "mobs:sheep"));
  std::vector<ent::Tracker> viewers(kViewers);
  const ent::Tracker::Visible all = [](ent::EntityId) { return true; };
  const std::vector<ent::EntityId> ids = store.ids();
  std::size_t tick = 0;
  for (auto _ : state) {
    // A tenth of the entities move a little each tick, as a busy world's would.
    state.PauseTiming();
    for (std::size_t i = tick % 10; i < ids.size(); i += 10) {
      store.get(ids[i])->transform.local[0] += 0.05f;
      store.get(ids[i])->transform.yaw += 0.05f;
    }
    ++tick;
    state.ResumeTiming();
    for (int v = 0; v < kViewers; ++v) {
      const ChunkPos centre{v % 8 - 4, 0, v / 8 - 4};
      benchmark::DoNotOptimize(
          viewers[static_cast<std::size_t>(v)].update(store, centre, 6, 4, std::nullopt, all));
    }
  }
  state.counters["entity_views"] = benchmark::Counter(
      static_cast<double>(kEntities) * kViewers, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TrackerUpdate)->Unit(benchmark::kMicrosecond);

// 200 players standing together, each holding a stack: every viewer sees the other 199,
// all of them walk a little every tick, and each tick the grid is rebuilt and every viewer
// updated through it, its result reused, as the entities phase does.
void BM_TrackerUpdateCrowd200(benchmark::State& state) {
  constexpr int kPlayers = 200;
  ent::Entities store;
  for (int i = 0; i < kPlayers; ++i) {
    ent::Entity e = crowd_member(i, 3, "engine:humanoid");
    e.hands.held = inventory::Stack::of(kStone, 27 * (1 + i % 5));
    store.spawn(std::move(e));
  }
  const std::vector<ent::EntityId> ids = store.ids();
  std::vector<ent::Tracker> viewers(kPlayers);
  ent::InterestGrid grid;
  ent::Replication changes;
  const ent::Tracker::Visible all = [](ent::EntityId) { return true; };
  std::size_t tick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (ent::EntityId id : ids) {
      store.get(id)->transform.local[0] = static_cast<float>((tick * 3 + id.index()) % 48);
      store.get(id)->transform.yaw += 0.05f;
    }
    ++tick;
    state.ResumeTiming();
    grid.rebuild(store);
    for (int v = 0; v < kPlayers; ++v) {
      const ent::Entity& own = *store.get(ids[static_cast<std::size_t>(v)]);
      viewers[static_cast<std::size_t>(v)].update(store, grid, own.transform.chunk, 8, 12,
                                                  ids[static_cast<std::size_t>(v)], all, changes);
      benchmark::DoNotOptimize(changes);
    }
  }
  state.counters["pairs"] = benchmark::Counter(static_cast<double>(kPlayers) * (kPlayers - 1),
                                               benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TrackerUpdateCrowd200)->Unit(benchmark::kMicrosecond);

void BM_CrowdSeparate200(benchmark::State& state) {
  std::vector<phys::crowd::Occupant> crowd;
  for (int i = 0; i < 200; ++i) {
    crowd.push_back({{i % 2, 0, 0},
                     {static_cast<float>(i % 20) * 1.5f, 3.0f, static_cast<float>(i / 20) * 1.5f},
                     5.4f,
                     1.8f,
                     i % 7 != 0});
  }
  for (auto _ : state) benchmark::DoNotOptimize(phys::crowd::separate(crowd));
}
BENCHMARK(BM_CrowdSeparate200);

// A breadth-first route search as the server's script services run one: walk to
// standable neighbours (level, one up, one down) until the goal 32 blocks away is reached,
// then retrace the route.
void BM_PathQuery32(benchmark::State& state) {
  ChunkMap world;
  world.add_air({-1, -1, -1}, {3, 1, 1});
  world.fill({0, 0, 0}, {40, 0, 8}, block::Full{kStone});
  world.fill({10, 1, 0}, {12, 1, 6}, block::Full{kStone});  // a wall with a way round
  const BlockPos start{2, 1, 4};
  const BlockPos goal{34, 1, 4};
  std::size_t length = 0;
  for (auto _ : state) {
    const path::Terrain terrain(&world, {}, 2);
    std::map<BlockPos, BlockPos> parents;
    std::deque<BlockPos> open{start};
    parents.emplace(start, start);
    while (!open.empty()) {
      const BlockPos at = open.front();
      open.pop_front();
      if (at == goal) break;
      for (const auto& [dx, dz] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
        for (const std::int32_t dy : {0, 1, -1}) {
          const BlockPos next{at.x + dx, at.y + dy, at.z + dz};
          if (next.x < 0 || next.x > 40 || next.z < 0 || next.z > 8) continue;
          if (parents.contains(next) || !terrain.standable(next)) continue;
          parents.emplace(next, at);
          open.push_back(next);
          break;
        }
      }
    }
    parents.erase(start);
    const std::vector<BlockPos> route = path::retrace(parents, start, goal);
    length = route.size();
    benchmark::DoNotOptimize(route);
  }
  state.counters["route_blocks"] = static_cast<double>(length);
}
BENCHMARK(BM_PathQuery32)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_physics
