// The lent World's queries: a route over 64 blocks of open ground and through a
// serpentine maze of two-block walls, and the ray cast of what a player looks at; each
// asked of the lease directly and as a mod asks it, through `game.find_path` and
// `game.looking_at` (the crossing into the engine and the answer's Lua tables included).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include "bench/bench_world.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "server/lease/lease.h"
#include "server/endpoint/shared.h"
#include "server/world/world.h"

namespace bench_lease {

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

// A mod whose globals ask the world once per call, with the lease's handles attached and
// the World lent for the whole run, as inside one long hook call.
class LeaseMod {
 public:
  LeaseMod(Lease& lease, const char* init) {
    auto made = script::LuaVm::create(0, 100'000'000);
    if (!made) std::abort();
    vm_ = std::move(*made);
    if (!vm_->load_mod("bench", init, std::filesystem::temp_directory_path())) std::abort();
    vm_->set_sight_access(std::make_shared<orrvik_server::lease::Shared>(lease.shared()));
    vm_->set_path_access(std::make_shared<orrvik_server::lease::Shared>(lease.shared()));
  }
  /// Calls the mod's global `name` as the engine enters a mod; answers its integer result.
  lua_Integer call(const char* name) {
    lua_State* L = vm_->state();
    vm_->push_environment("bench");
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    if (vm_->enter("bench", name, 0, 1).status != script::LuaVm::Entry::Ran) std::abort();
    const lua_Integer answer = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return answer;
  }

 private:
  std::unique_ptr<script::LuaVm> vm_;
};

void run_script_route(benchmark::State& state, bool maze) {
  orrvik_bench::BenchWorld files;
  World world = lease_ground(files);
  if (maze) lease_maze(world);
  Lease lease;
  LeaseMod mod(lease, R"lua(
    function route()
      local r = game.find_path({x = 0.5, y = 64, z = 0.5}, {x = 64.5, y = 64, z = 0.5},
                               {budget = 10000})
      return r and #r or 0
    end)lua");
  lease.lend(std::move(world));
  lua_Integer length = 0;
  for (auto _ : state) {
    lease.path_allowance->store(std::numeric_limits<std::uint32_t>::max());
    length = mod.call("route");
    if (length == 0) state.SkipWithError("no route");
  }
  state.counters["route_blocks"] = static_cast<double>(length);
  (void)lease.reclaim();
}

void BM_ScriptFindPathOpen64(benchmark::State& state) {
  run_script_route(state, false);
}
BENCHMARK(BM_ScriptFindPathOpen64)->Unit(benchmark::kMicrosecond);

void BM_ScriptFindPathMaze64(benchmark::State& state) {
  run_script_route(state, true);
}
BENCHMARK(BM_ScriptFindPathMaze64)->Unit(benchmark::kMicrosecond);

// `game.looking_at` for a player standing where `BM_AimRayCast`'s aimer stands.
void BM_ScriptLookingAt(benchmark::State& state) {
  orrvik_bench::BenchWorld files;
  auto bodies = std::make_shared<orrvik_server::transport::endpoint::Bodies>();
  identity::PlayerUuid player;
  player.bytes[0] = 1;
  orrvik_server::transport::endpoint::PlayerSim body;
  body.chunk = {1, 4, 1};
  body.position = {24.0f, 0.0f, 24.0f};
  body.look = {0.1f, -0.08f};
  bodies->map.emplace(player, std::move(body));
  Lease lease = Lease().with_players(bodies);
  const std::string init = "local P = '" + player.to_hex() +
                           "'\nfunction look() return game.looking_at(P) and 1 or 0 end";
  LeaseMod mod(lease, init.c_str());
  lease.lend(lease_ground(files));
  for (auto _ : state) {
    if (mod.call("look") != 1) state.SkipWithError("looks at nothing");
  }
  state.SetItemsProcessed(state.iterations());
  (void)lease.reclaim();
}
BENCHMARK(BM_ScriptLookingAt);

}  // namespace

}  // namespace bench_lease
