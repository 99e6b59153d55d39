// The lent World's queries: a route over 64 blocks of open ground and through a
// serpentine maze of two-block walls, and the ray cast of what a player looks at.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <limits>

#include "bench/bench_world.h"
#include "server/lease/lease.h"
#include "server/world/world.h"

namespace {

using namespace orrvik_core;
using orrvik_server::lease::Aimer;
using orrvik_server::lease::Lease;
using orrvik_server::world::World;

constexpr std::string_view kLeaseDomain = "overworld";
constexpr MaterialId kLeaseStone = 2;

// Stone up to y = 63 and air above, chunk x and z from -1 to 5 (x, z from -16 to 95).
World lease_ground(orrvik_bench::BenchWorld& files) {
  auto opened = World::open(files.open(), 1);
  if (!opened) std::abort();
  World world = std::move(*opened);
  for (std::int32_t x = -1; x <= 5; ++x) {
    for (std::int32_t z = -1; z <= 5; ++z) {
      if (!world.adopt_generated(kLeaseDomain, {x, 3, z}, Chunk::filled({x, 3, z}, kLeaseStone),
                                 {}) ||
          !world.adopt_generated(kLeaseDomain, {x, 4, z}, Chunk::filled({x, 4, z}, 0), {})) {
        std::abort();
      }
    }
  }
  return world;
}

// Walls two blocks high across the whole ground (z = -16 to 95) at every fourth x, open
// for two blocks at alternate ends: a serpentine of 3-block corridors.
void lease_maze(World& world) {
  for (std::int32_t x = 2; x < 64; x += 4) {
    const bool open_top = (x / 4) % 2 == 0;
    for (std::int32_t z = -16; z < 96; ++z) {
      if (open_top ? z >= 94 : z <= -15) continue;
      for (std::int32_t y = 64; y <= 65; ++y) {
        const BlockPos at{x, y, z};
        world.resident(kLeaseDomain, at.chunk())
            ->set_block_local(at.local(), BlockValue::Full{kLeaseStone});
      }
    }
  }
}

void run_route(benchmark::State& state, bool maze) {
  orrvik_bench::BenchWorld files;
  World world = lease_ground(files);
  if (maze) lease_maze(world);
  Lease lease;
  lease.lend(std::move(world));
  auto shared = lease.shared();
  path::PathOptions options;
  options.budget = 10000;
  std::size_t length = 0;
  for (auto _ : state) {
    shared.path_allowance->store(std::numeric_limits<std::uint32_t>::max());
    auto route = shared.find_path(kLeaseDomain, {0.5, 64, 0.5}, {64.5, 64, 0.5}, options);
    if (!route) state.SkipWithError("no route");
    length = route ? route->size() : 0;
    benchmark::DoNotOptimize(route);
  }
  state.counters["route_blocks"] = static_cast<double>(length);
  (void)lease.reclaim();
}

void BM_FindPathOpen64(benchmark::State& state) {
  run_route(state, false);
}
BENCHMARK(BM_FindPathOpen64)->Unit(benchmark::kMicrosecond);

void BM_FindPathMaze64(benchmark::State& state) {
  run_route(state, true);
}
BENCHMARK(BM_FindPathMaze64)->Unit(benchmark::kMicrosecond);

// A player standing on the ground looking ahead and down at it, as `looking_at` aims.
void BM_AimRayCast(benchmark::State& state) {
  orrvik_bench::BenchWorld files;
  const World world = lease_ground(files);
  Aimer aimer;
  aimer.domain = kLeaseDomain;
  aimer.origin = {1, 4, 1};
  aimer.feet = {24.0f, 0.0f, 24.0f};
  aimer.eye = {24.0f, 4.86f, 24.0f};
  aimer.facing = {0.1f, -0.08f};
  for (auto _ : state) {
    benchmark::DoNotOptimize(orrvik_server::lease::aim(world, {}, aimer));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AimRayCast);

}  // namespace
