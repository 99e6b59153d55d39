// The generation API from Lua: compiling a terrain-sized density program with
// `game.density`, and whole-map passes called from Lua next to the same native calls
// (the crossing into Lua should cost a few percent at most).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "core/detgen/map.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"

namespace bench_genapi {

namespace {

using orrvik_core::script::LuaVm;
namespace lua = orrvik_core::script::lua;

/// A VM with one loaded mod `m` whose `init` text defines the functions a bench calls.
std::unique_ptr<LuaVm> vm_with(const std::string& init) {
  auto vm = LuaVm::create(64u << 20, LuaVm::kServerInstructionBudget);
  if (!vm) std::abort();
  if (auto loaded = (*vm)->load_mod("m", init, "."); !loaded) {
    const auto* runtime = loaded.error().get<orrvik_core::script::vm::script_error::Runtime>();
    fmt::print(stderr, "{}\n{}\n", loaded.error().message(), runtime ? runtime->detail : "");
    std::abort();
  }
  return std::move(*vm);
}

/// Calls mod `m`'s global function `name` without arguments under the budget.
void call(LuaVm& vm, const char* name) {
  lua_State* L = vm.state();
  vm.push_environment("m");
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  if (auto entry = vm.enter("m", "bench", 0, 0); entry.status != LuaVm::Entry::Ran) {
    const auto* runtime = entry.error ? entry.error->get<orrvik_core::script::vm::script_error::Runtime>() : nullptr;
    fmt::print(stderr, "{}\n", runtime ? runtime->detail : "the call did not run");
    std::abort();
  }
}

// A program of about 200 operations: a sum of noise layers, each shaped by clamps.
std::string terrain_spec() {
  std::string spec = "{op = 'y'}";
  for (int i = 0; i < 40; ++i) {  // 40 levels of five operations, and the y
    spec = fmt::format(
        "{{op = 'sub', a = {}, b = {{op = 'clamp', a = {{op = 'mul', a = {{op = 'noise', "
        "stream = 's{}', octaves = 3}}, b = {{op = 'const', value = {}}}}}, low = -20, "
        "high = 20}}}}",
        spec, i, i + 1);
  }
  return spec;
}

void BM_DensityCompile200(benchmark::State& state) {
  auto vm = vm_with(fmt::format("spec = {}\nfunction compile() game.density(spec) end",
                                terrain_spec()));
  for (auto _ : state) call(*vm, "compile");
}
BENCHMARK(BM_DensityCompile200);

constexpr const char* kMapInit = R"(
  m = game.map({name = 'h', side = 256})
  function fill() m:noise({octaves = 4, seed = 3}) end
  function blur() m:blur(4) end)";

void BM_MapNoiseFromLua(benchmark::State& state) {
  auto vm = vm_with(kMapInit);
  for (auto _ : state) call(*vm, "fill");
}
BENCHMARK(BM_MapNoiseFromLua);

void BM_MapNoiseNative(benchmark::State& state) {
  auto map = orrvik_core::detgen::map::Map::create(256, 16, 0, 0);
  for (auto _ : state) map->noise(3, {4, 0.02f, 2.0f, 0.5f}, 1.0f);
}
BENCHMARK(BM_MapNoiseNative);

void BM_MapBlurFromLua(benchmark::State& state) {
  auto vm = vm_with(kMapInit);
  for (auto _ : state) call(*vm, "blur");
}
BENCHMARK(BM_MapBlurFromLua);

void BM_MapBlurNative(benchmark::State& state) {
  auto map = orrvik_core::detgen::map::Map::create(256, 16, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(map->blur(4));
}
BENCHMARK(BM_MapBlurNative);

}  // namespace

}  // namespace bench_genapi
