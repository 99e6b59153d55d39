// Benchmarks that drive a mod: a VM with one mod "m" whose global `run` a round calls.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/script/budget.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_bench {

/// A VM without a memory cap holding mod "m" loaded from `init`; null, with the benchmark
/// skipped, when it does not load.
inline std::unique_ptr<orrvik_core::script::LuaVm> vm_with(benchmark::State& state,
                                                           const std::string& init) {
  auto made = orrvik_core::script::LuaVm::create(0, 2'000'000'000);
  if (!made || !(*made)->load_mod("m", init, std::filesystem::temp_directory_path())) {
    state.SkipWithError("the mod did not load");
    return nullptr;
  }
  return std::move(*made);
}

/// Calls the mod's global `run` once; false (and the error reported) when it fails.
inline bool run(benchmark::State& state, orrvik_core::script::LuaVm& vm) {
  lua_State* L = vm.state();
  vm.push_environment("m");
  lua_getfield(L, -1, "run");
  lua_remove(L, -2);
  if (auto called = orrvik_core::script::lua::call(L, 0, 0); !called) {
    state.SkipWithError(called.error().text.c_str());
    return false;
  }
  return true;
}

/// Runs the mod's global `run` once under an arming no call reaches the end of, and answers
/// the instructions it was charged (its own few Lua instructions included); 0, with the
/// benchmark failed, on error.
inline std::uint64_t charged_run(benchmark::State& state, orrvik_core::script::LuaVm& vm) {
  namespace budget = orrvik_core::script::budget;
  constexpr std::uint32_t kLimit = UINT32_MAX;
  lua_State* L = vm.state();
  if (!budget::arm(L, kLimit)) {
    state.SkipWithError("could not arm");
    return 0;
  }
  const bool ran = run(state, vm);
  const std::uint64_t used = kLimit - budget::remaining(L);
  budget::disarm(L);
  return ran ? used : 0;
}

/// Readies the VM (attaches services, runs a generation) before the rounds; false, with the
/// benchmark failed, when it cannot.
using Prepare = std::function<bool(benchmark::State&, orrvik_core::script::LuaVm&)>;

/// Runs the mod's global `run` on `vm` in every round under an arming, `before` (if given)
/// ahead of each; reports the instructions a round was charged and the nanoseconds one
/// charged instruction bought (`ns_per_instruction`).
inline void charged_rounds(benchmark::State& state, orrvik_core::script::LuaVm& vm,
                           const std::function<void()>& before = {}) {
  double instructions = 0;
  for (auto _ : state) {
    if (before) before();
    const std::uint64_t used = charged_run(state, vm);
    if (used == 0) {
      if (!state.error_occurred()) state.SkipWithError("nothing was charged");
      return;
    }
    instructions += static_cast<double>(used);
  }
  state.counters["instructions"] =
      benchmark::Counter(instructions, benchmark::Counter::kAvgIterations);
  state.counters["ns_per_instruction"] = benchmark::Counter(
      instructions * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/// Runs `run`, defined by `init`, in every round as `charged_rounds` does, after `prepare`
/// if given.
inline void measure_charged(benchmark::State& state, const std::string& init,
                            const Prepare& prepare = {}) {
  auto vm = vm_with(state, init);
  if (vm == nullptr || (prepare && !prepare(state, *vm))) return;
  charged_rounds(state, *vm);
}

}  // namespace orrvik_bench
