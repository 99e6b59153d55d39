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

/// Runs the mod's global `run` in every round under an arming, on the VM `round_vm` answers
/// ahead of each round (null ends the rounds); reports the instructions a round was charged
/// and the nanoseconds one charged instruction bought (`ns_per_instruction`).
inline void charged_rounds(
    benchmark::State& state,
    const std::function<orrvik_core::script::LuaVm*()>& round_vm) {
  double instructions = 0;
  for (auto _ : state) {
    orrvik_core::script::LuaVm* vm = round_vm();
    if (vm == nullptr) return;
    const std::uint64_t used = charged_run(state, *vm);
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

/// Runs the mod's global `run` on `vm` in every round, `before` (if given) ahead of each.
inline void charged_rounds(benchmark::State& state, orrvik_core::script::LuaVm& vm,
                           const std::function<void()>& before = {}) {
  charged_rounds(state, [&]() -> orrvik_core::script::LuaVm* {
    if (before) before();
    return &vm;
  });
}

/// Runs `run`, defined by `init`, in every round as `charged_rounds` does, after `prepare`
/// if given. With `rounds_per_vm`, a fresh VM takes over (out of the timing) after that
/// many rounds, for work a VM can do only so often (registering ids).
inline void measure_charged(benchmark::State& state, const std::string& init,
                            const Prepare& prepare = {}, std::uint64_t rounds_per_vm = 0) {
  auto ready = [&] {
    auto made = vm_with(state, init);
    if (made != nullptr && prepare && !prepare(state, *made)) made.reset();
    return made;
  };
  auto vm = ready();
  if (vm == nullptr) return;
  std::uint64_t rounds = 0;
  charged_rounds(state, [&]() -> orrvik_core::script::LuaVm* {
    if (rounds_per_vm != 0 && rounds++ == rounds_per_vm) {
      state.PauseTiming();
      vm = ready();
      rounds = 1;
      state.ResumeTiming();
    }
    return vm.get();
  });
}

}  // namespace orrvik_bench
