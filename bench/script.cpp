// Scripting costs: the budget hook on a long Lua loop against the same loop unarmed, an
// empty guarded call, a guarded call that makes and drops many small tables (the
// allocator's accounting), and a mod host loading 100 small mods.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/script/budget.h"
#include "core/script/lua_vm/host.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"

namespace bench_script {

namespace {

using orrvik_core::script::LuaVm;
namespace lua = orrvik_core::script::lua;
namespace budget = orrvik_core::script::budget;

// About 10,000,000 VM instructions: FORLOOP and ADD per round.
constexpr const char* kLoop = "local x = 0 for i = 1, 5000000 do x = x + i end return x";

// Each round compiles, runs and pops the chunk, with or without arming the budget, so the gap
// between the two benchmarks is what arming and the hook add.
void run_loop(benchmark::State& state, bool armed) {
  auto vm = LuaVm::create(0, 100'000'000).value();
  lua_State* L = vm->state();
  for (auto _ : state) {
    // Compiling sits inside the timed loop and the call consumes the compiled chunk, so each round
    // needs a new one.
    if (!lua::compile(L, kLoop, "=loop")) state.SkipWithError("compile");
    // Armed anew each round because the round ends by disarming. The loop runs about 5,000,000 * 2
    // = 10,000,000 instructions, a tenth of this budget, so it finishes before the limit.
    if (armed && !budget::arm(L, 100'000'000)) state.SkipWithError("arm");
    if (!lua::call(L, 0, 1)) state.SkipWithError("call");
    budget::disarm(L);
    benchmark::DoNotOptimize(lua_tointeger(L, -1));
    // Drops the one result, keeping the Lua stack level however many rounds run.
    lua_pop(L, 1);
  }
}

void BM_LoopUnarmed(benchmark::State& state) { run_loop(state, false); }
void BM_LoopArmed(benchmark::State& state) { run_loop(state, true); }
BENCHMARK(BM_LoopUnarmed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopArmed)->Unit(benchmark::kMillisecond);

void BM_EmptyGuardedCall(benchmark::State& state) {
  auto vm = LuaVm::create(0, 20'000'000).value();
  auto dir = std::filesystem::temp_directory_path();
  if (!vm->load_mod("m", "function on_tick() end", dir)) state.SkipWithError("load");
  lua_State* L = vm->state();
  vm->push_environment("m");
  lua_getfield(L, -1, "on_tick");
  // luaL_ref pops the function into the registry, and the pop after it removes the environment
  // table. The timed loop then fetches the function by integer instead of by name.
  int fn = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pop(L, 1);
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
    auto result = vm->enter("m", "on_tick", 0, 0);
    benchmark::DoNotOptimize(result.status);
  }
}
BENCHMARK(BM_EmptyGuardedCall);

// 200,000 small tables made, kept until the call ends and then collected, under the
// server's memory cap: what the allocator's accounting costs each block.
void BM_AllocatingGuardedCall(benchmark::State& state) {
  auto vm = LuaVm::create(LuaVm::kServerMemoryLimit, LuaVm::kServerInstructionBudget).value();
  auto dir = std::filesystem::temp_directory_path();
  // The local t keeps every small table reachable until build returns, so the collector can free
  // none of them mid-call.
  constexpr const char* kInit =
      "function build() local t = {} for i = 1, 200000 do t[i] = {i} end return #t end";
  if (!vm->load_mod("m", kInit, dir)) state.SkipWithError("load");
  lua_State* L = vm->state();
  vm->push_environment("m");
  lua_getfield(L, -1, "build");
  int fn = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pop(L, 1);
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
    auto result = vm->enter("m", "build", 0, 0);
    // A call cut short would give a misleadingly low time, so any status but Ran marks the
    // benchmark as failed.
    if (result.status != LuaVm::Entry::Ran) state.SkipWithError("build");
  }
  // Items are tables, not calls: 10 iterations count as 2,000,000.
  state.SetItemsProcessed(state.iterations() * 200'000);
}
BENCHMARK(BM_AllocatingGuardedCall)->Unit(benchmark::kMillisecond);

void BM_HostLoads100Mods(benchmark::State& state) {
  // The process id keeps concurrent runs out of each other's directories.
  auto root = std::filesystem::temp_directory_path() /
              ("orrvik_bench_mods_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  for (int i = 0; i < 100; ++i) {
    auto dir = root / ("mod_" + std::to_string(i));
    std::filesystem::create_directories(dir);
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // any host reads them.
    std::ofstream(dir / "mod.toml") << "id = \"mod_" << i << "\"\nname = \"Mod\"\nversion = \"1.0.0\"\n";
    std::ofstream(dir / "init.lua") << "local t = {} for i = 1, 100 do t[i] = i end\n"
                                       "function on_tick() return #t end\n";
  }
  for (auto _ : state) {
    // The host dies at the end of each round, so its teardown is timed along with the load.
    auto host = orrvik_core::script::host::ModHost<LuaVm>::load_selected_with_options(
        root, LuaVm::kServerMemoryLimit, LuaVm::kServerInstructionBudget, std::nullopt, {});
    if (!host || !host->failed.empty()) state.SkipWithError("host");
    benchmark::DoNotOptimize(host);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_HostLoads100Mods)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_script
