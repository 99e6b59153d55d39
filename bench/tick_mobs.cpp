// Whole ticks (`run_tick`) of a world whose mod herds 1,000 mobs over a floor of 8 × 8
// resident chunks: every tick each mob is steered (`steer_entity`) along its route toward
// the one of ten targets it follows, and a mob whose target moved asks for a new route
// (`find_path`) from the pool of 8,000 node expansions the tick's searches share; a
// search the pool can no longer pay for is asked again next tick. Each target moves every
// 20 ticks (one every other tick) within its own 24 × 24 blocks, where its 100 mobs
// started. Reported: the tick's p50 and p99 against the 50 ms tick, the routes found and
// the searches refused for the pool per tick. On the development machine, unloaded: p50
// about 12 ms and p99 about 25 ms (the herd's Lua 7 ms, saving the crossed chunks' entities
// 3 ms), about 50 routes and 8 refusals a tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_tick.h"
#include "bench/lua_mod.h"
#include "bench/smoke.h"
#include "server/ent/shared.h"
#include "server/lease/lease.h"
#include "server/tick/phases.h"
#include "server/world/hosted_vm.h"

namespace bench_tick_mobs {

namespace {

using namespace orrvik_server;

constexpr std::int32_t kFloorSide = 8;  // chunks along x and z: 128 × 128 blocks
constexpr orrvik_core::MaterialId kFloorStone = 2;
const std::uint64_t kWarmTicks = orrvik_bench::smoke_sized(40, 2);

// `run` is never called: the mod works from its tick hook. The first tick spawns the
// herd; routes and steering start on the next.
constexpr const char* kHerder = R"(
local MOBS, TARGETS, EVERY, ZONE = 1000, 10, 20, 24
local mobs, targets, moved, planned, routes, legs = {}, {}, {}, {}, {}, {}
local tick = 0
found, refused = 0, 0

-- A point of target k's zone: ten squares of 24 × 24 blocks, five along x and two along z.
local function in_zone(k, n)
  local r = (n * 7919 + tick * 104729) % (ZONE * ZONE)
  return {x = 4 + 24 * ((k - 1) % 5) + r % ZONE + 0.5, y = 0,
          z = 20 + 64 * ((k - 1) // 5) + r // ZONE + 0.5}
end

game.register_on_tick(function()
  tick = tick + 1
  if tick == 1 then
    for i = 1, MOBS do
      mobs[i] = game.spawn_entity({pos = in_zone((i - 1) % TARGETS + 1, i), model = "m:pig",
                                   collider = {width = 1.8, height = 2.7}})
    end
    for k = 1, TARGETS do targets[k], moved[k] = in_zone(k, k), 1 end
    return
  end
  for k = 1, TARGETS do
    if (tick + k * EVERY // TARGETS) % EVERY == 0 then targets[k], moved[k] = in_zone(k, k), tick end
  end
  for i = 1, MOBS do
    local id = mobs[i]
    local k = (i - 1) % TARGETS + 1
    if planned[i] ~= moved[k] then
      local route, why = game.find_path(game.entity(id).pos, targets[k])
      if route ~= nil then
        found = found + 1
        planned[i], routes[i], legs[i] = moved[k], route, math.min(2, #route)
      elseif why == "budget" then
        refused = refused + 1
      else
        planned[i], routes[i] = moved[k], nil
      end
    end
    local route, leg = routes[i], legs[i]
    local goal = route and route[leg] or targets[k]
    if game.steer_entity(id, goal) == false and route and leg < #route then
      legs[i] = leg + 1
    end
  end
end)
)";

/// The value of global `name` of mod "m".
double global_of(orrvik_core::script::LuaVm& vm, const char* name) {
  lua_State* L = vm.state();
  vm.push_environment("m");
  lua_getfield(L, -1, name);
  const double value = lua_tonumber(L, -1);
  lua_pop(L, 2);
  return value;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[at];
}

void BM_TickWith1000HerdedMobs(benchmark::State& state) {
  orrvik_bench::TickWorld ground;
  // One player in the middle of the floor, seeing all of it: no chunk is unloaded.
  auto setup = testing::basic_setup();
  setup.view_distance = 6;
  if (!ground.open(std::move(setup))) {
    state.SkipWithError("the world did not open");
    return;
  }
  tick::Holdings& held = ground.held;
  held.shared->add_player(testing::player(1), {64, 0, 64});
  ground.floor(kFloorSide, kFloorStone);

  auto vm = orrvik_bench::vm_with(state, kHerder);
  if (!vm) return;
  if (!vm->freeze()) {
    state.SkipWithError("the mod did not freeze");
    return;
  }
  vm->set_world_seed(7);
  vm->set_entity_access(held.services.entities);
  vm->set_path_access(std::make_shared<lease::Shared>(held.lease.shared()));
  orrvik_core::script::LuaVm& lua = *vm;
  auto host = std::make_unique<world::HostedVm::Host>();
  host->vm = std::move(vm);
  host->frozen = true;
  held.generator = world::Generator(std::make_unique<world::HostedVm>(std::move(host)));
  tick::Context context = held.context();

  std::uint64_t tick = 0;
  for (; tick < kWarmTicks; ++tick) tick::run_tick(context, tick);
  const double found_before = global_of(lua, "found");
  const double refused_before = global_of(lua, "refused");
  std::vector<double> took_ms;
  sim::PhaseLedger ledger;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tick::run_tick(context, tick);
    took_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    ledger.add(held.phases);
    ++tick;
  }
  // Where the time goes: the mods' turn (the herd's Lua), the population's step and the
  // saves of the chunks the herd crosses.
  for (const char* lap : {"mods", "entities", "save entities"}) {
    state.counters[std::string(lap) + " ms"] = ledger.part_mean(lap, "").to_chrono().count() / 1e6;
  }
  const auto live = (*held.services.population->read())->entities().live();
  // The herd and the player's entity.
  if (live != 1001) state.SkipWithError(("the population holds " + std::to_string(live)).c_str());
  const auto ticks = static_cast<double>(took_ms.size());
  state.counters["p50_ms"] = percentile(took_ms, 0.50);
  state.counters["p99_ms"] = percentile(took_ms, 0.99);
  state.counters["tick_budget_ms"] = 50;
  state.counters["routes_per_tick"] = (global_of(lua, "found") - found_before) / ticks;
  state.counters["refused_per_tick"] = (global_of(lua, "refused") - refused_before) / ticks;
}
BENCHMARK(BM_TickWith1000HerdedMobs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orrvik_bench::smoke_sized(400, 2));

}  // namespace

}  // namespace bench_tick_mobs
