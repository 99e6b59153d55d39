// Benchmarks that drive a mod: a VM with one mod "m" whose global `run` a round calls.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace orrvik_bench
