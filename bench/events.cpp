// Costs of the engine-driven entries: `random_tick` for a material with a handler and for
// one without, `entity_step` over 1,000 entities, and `fluid_flow` with 10,000 registered
// blocks (the blocking block's id is looked up among them on every flow).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"

namespace bench_events {

namespace {

using orrvik_core::script::LuaVm;
namespace vm = orrvik_core::script::vm;

// A frozen VM with one mod "m" that ran `init`.
std::unique_ptr<LuaVm> vm_with(const std::string& init) {
  auto made = LuaVm::create(LuaVm::kServerMemoryLimit, LuaVm::kServerInstructionBudget);
  if (!made) return nullptr;
  auto vm = std::move(*made);
  if (!vm->load_mod("m", init, std::filesystem::temp_directory_path())) return nullptr;
  if (!vm->freeze()) return nullptr;
  return vm;
}

void BM_RandomTick(benchmark::State& state) {
  auto vm = vm_with("local n = 0 game.register_random_tick(7, function(e) n = n + e.x end)");
  if (!vm) return state.SkipWithError("could not load the mod");
  // range(0): 1 asks the handled material, 0 one nobody handles.
  const orrvik_core::MaterialId material = state.range(0) != 0 ? 7 : 8;
  std::int32_t x = 0;
  for (auto _ : state) {
    auto outcome = vm->random_tick({x++, 64, -3}, material);
    benchmark::DoNotOptimize(outcome.proceed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomTick)->Arg(1)->Arg(0);

void BM_EntityStep(benchmark::State& state) {
  auto vm = vm_with(
      "local sum = 0 game.register_on_entity_step(function(id, dt) "
      "sum = sum + id * dt end)");
  if (!vm) return state.SkipWithError("could not load the mod");
  std::vector<std::uint64_t> ids(static_cast<std::size_t>(state.range(0)));
  std::iota(ids.begin(), ids.end(), std::uint64_t{1});
  for (auto _ : state) {
    auto stepped = vm->entity_step("m", ids, 1);
    benchmark::DoNotOptimize(stepped.has_value());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EntityStep)->Arg(1000);

void BM_FluidFlow(benchmark::State& state) {
  auto vm = vm_with(
      "local n = 0 game.register_on_fluid_flow(function(e) "
      "if e.block then n = n + e.units end end)");
  if (!vm) return state.SkipWithError("could not load the mod");
  // The blocks as block registration leaves them: id to material, from 2 upward.
  lua_State* L = vm->state();
  lua_getfield(L, LUA_REGISTRYINDEX, "orrvik.blocks");
  const auto blocks = static_cast<int>(state.range(0));
  for (int i = 0; i < blocks; ++i) {
    lua_pushinteger(L, 2 + i);
    lua_setfield(L, -2, fmt::format("m:block_{}", i).c_str());
  }
  lua_pop(L, 1);
  vm::FluidFlowEvent e{"m:water",
                       std::nullopt,
                       {0, 10, 0},
                       {0, 9, 0},
                       900,
                       134217727,
                       static_cast<orrvik_core::MaterialId>(2 + blocks / 2)};
  for (auto _ : state) {
    auto outcome = vm->fluid_flow(e);
    benchmark::DoNotOptimize(outcome.proceed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FluidFlow)->Arg(10'000);

}  // namespace

}  // namespace bench_events
