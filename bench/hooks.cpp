// Hook dispatch costs: `place` (cancellable) and `player_move` (observing) dispatched to
// 1, 10 and 50 mods whose handlers do nothing. Reports time per event and, as counters,
// the C++ heap allocations and the Lua allocations each event makes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "counting_new.h"

namespace bench_hooks {

namespace {

using orrvik_core::script::LuaVm;
namespace vm = orrvik_core::script::vm;

// Counts the Lua state's allocations (a fresh block or a growth) and forwards to the
// VM's own allocator, so the memory cap still applies.
struct LuaCounter {
  lua_Alloc inner = nullptr;
  void* inner_ud = nullptr;
  std::uint64_t allocations = 0;

  static void* alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto* self = static_cast<LuaCounter*>(ud);
    if (nsize > 0 && (ptr == nullptr || nsize > osize)) ++self->allocations;
    return self->inner(self->inner_ud, ptr, osize, nsize);
  }
};

std::unique_ptr<LuaVm> vm_with_mods(int mods, const char* hook) {
  auto made = LuaVm::create(0, 20'000'000);
  if (!made) return nullptr;
  auto vm = std::move(*made);
  auto dir = std::filesystem::temp_directory_path();
  for (int i = 0; i < mods; ++i) {
    std::string init = fmt::format("game.register_{}(function(e) end)", hook);
    if (!vm->load_mod(fmt::format("m{}", i), init, dir)) return nullptr;
  }
  if (!vm->freeze()) return nullptr;
  return vm;
}

template <class Dispatch>
void run(benchmark::State& state, const char* hook, Dispatch dispatch) {
  auto vm = vm_with_mods(static_cast<int>(state.range(0)), hook);
  if (!vm) {
    state.SkipWithError("could not load the mods");
    return;
  }
  lua_State* L = vm->state();
  LuaCounter counter;
  counter.inner = lua_getallocf(L, &counter.inner_ud);
  lua_setallocf(L, &LuaCounter::alloc, &counter);
  std::uint64_t cxx_before = orrvik_bench::g_allocations.load();
  for (auto _ : state) {
    auto outcome = dispatch(*vm);
    benchmark::DoNotOptimize(outcome.proceed);
  }
  std::uint64_t cxx = orrvik_bench::g_allocations.load() - cxx_before;
  lua_setallocf(L, counter.inner, counter.inner_ud);
  auto events = static_cast<double>(state.iterations());
  state.counters["cxx_allocs/event"] = static_cast<double>(cxx) / events;
  state.counters["lua_allocs/event"] = static_cast<double>(counter.allocations) / events;
}

vm::PlaceEvent place_event() {
  vm::PlaceEvent e;
  e.domain = "overworld";
  e.pos = {10, 64, -3};
  e.material = 2;
  e.occupancy = 134217727;
  e.units = 27;
  return e;
}

void BM_Place(benchmark::State& state) {
  auto e = place_event();
  run(state, "on_place", [&](LuaVm& vm) { return vm.place(e); });
}
BENCHMARK(BM_Place)->Arg(1)->Arg(10)->Arg(50);

void BM_PlayerMove(benchmark::State& state) {
  vm::MoveEvent e{{}, {10, 64, -3}, "overworld", orrvik_core::BlockPos{9, 64, -3}};
  run(state, "on_player_move", [&](LuaVm& vm) { return vm.player_move(e); });
}
BENCHMARK(BM_PlayerMove)->Arg(1)->Arg(10)->Arg(50);

}  // namespace

}  // namespace bench_hooks
