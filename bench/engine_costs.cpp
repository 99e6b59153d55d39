// The cost table's calibration: each costly engine function a script can reach, run from
// Lua at its worst legal arguments under an armed budget, reports the nanoseconds one
// charged instruction bought (`ns_per_instruction`). The worst must stay under 50, so that
// a mod's whole budget of 20,000,000 instructions ends within about a second whatever mix
// of functions it calls. The smoke run takes small maps and radii.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "bench/lua_mod.h"
#include "bench/smoke.h"
#include "core/script/budget.h"

namespace bench_engine_costs {
namespace {

namespace budget = orrvik_core::script::budget;
namespace lua = orrvik_core::script::lua;
using orrvik_bench::smoke_sized;

// An arming no call here reaches the end of.
constexpr std::uint32_t kLimit = UINT32_MAX;

// Runs the mod's global `run` once under an arming and answers the instructions it was
// charged (its own few Lua instructions included); 0, with the benchmark failed, on error.
std::uint64_t charged_run(benchmark::State& state, orrvik_core::script::LuaVm& vm) {
  lua_State* L = vm.state();
  if (!budget::arm(L, kLimit)) {
    state.SkipWithError("could not arm");
    return 0;
  }
  const bool ran = orrvik_bench::run(state, vm);
  const std::uint64_t used = kLimit - budget::remaining(L);
  budget::disarm(L);
  return ran ? used : 0;
}

// Runs `run`, defined by `init`, in every round; reports the ns one charged instruction bought.
void measure(benchmark::State& state, const std::string& init) {
  auto vm = orrvik_bench::vm_with(state, init);
  if (vm == nullptr) return;
  double instructions = 0;
  for (auto _ : state) {
    const std::uint64_t used = charged_run(state, *vm);
    if (used == 0) return;
    instructions += static_cast<double>(used);
  }
  state.counters["instructions"] =
      benchmark::Counter(instructions, benchmark::Counter::kAvgIterations);
  state.counters["ns_per_instruction"] = benchmark::Counter(
      instructions * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string map_init(int side, const std::string& body) {
  return fmt::format("m = game.map({{name = 'b', side = {}}}) m:noise({{octaves = 1}})\n"
                     "function run() {} end",
                     side, body);
}

int map_side() { return smoke_sized(1024, 64); }

void BM_MapBlurWidest(benchmark::State& state) {
  measure(state, map_init(map_side(), fmt::format("m:blur({})", map_side() - 1)));
}
BENCHMARK(BM_MapBlurWidest)->Unit(benchmark::kMillisecond);

void BM_MapBlurNarrow(benchmark::State& state) {
  measure(state, map_init(map_side(), "m:blur(1)"));
}
BENCHMARK(BM_MapBlurNarrow)->Unit(benchmark::kMillisecond);

void BM_MapNoise(benchmark::State& state) {
  const auto octaves = state.range(0);
  measure(state, map_init(map_side(), fmt::format("m:noise({{octaves = {}}})", octaves)));
}
BENCHMARK(BM_MapNoise)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_MapPasses(benchmark::State& state) {
  measure(state, map_init(map_side(), "m:offset(1) m:scale_by(0.5) m:clamp(-1, 1)"));
}
BENCHMARK(BM_MapPasses)->Unit(benchmark::kMillisecond);

void BM_MapCombine(benchmark::State& state) {
  measure(state, fmt::format("o = game.map({{name = 'o', side = {}}})\n", map_side()) +
                     map_init(map_side(), "m:combine(o, 'max')"));
}
BENCHMARK(BM_MapCombine)->Unit(benchmark::kMillisecond);

void BM_MapHeightmap(benchmark::State& state) {
  measure(state, map_init(map_side(), "m:heightmap({x = 3, z = 5})"));
}
BENCHMARK(BM_MapHeightmap);

// A program of 4,095 operations, the most one may hold: a balanced sum of 2,048 leaves.
std::string program(const std::string& leaf) {
  return fmt::format(R"(
    local n = 0
    local function tree(d)
      if d == 0 then n = n + 1 return {} end
      return {{op = 'add', a = tree(d - 1), b = tree(d - 1)}}
    end
    p = game.density(tree(11)))",
                     leaf);
}

// Leaves of each kind, each its own (no two alike, so none is computed once for all).
const char* const kLeaves[] = {
    "{op = 'noise', octaves = 16, stream = 's' .. n}",
    "{op = 'noise2', octaves = 16, stream = 's' .. n}",
    "{op = 'contour', octaves = 16, stream = 's' .. n}",
    "{op = 'const', value = n}",
    "{op = 'x'}",
    "{op = 'map', map = m}",
};

std::string leaf_program(int kind) { return program(kLeaves[kind]); }

void BM_MapFillDensity(benchmark::State& state) {
  const int side = smoke_sized(64, 8);
  measure(state, fmt::format("m = game.map({{name = 'b', side = {}}})\n", side) +
                     leaf_program(static_cast<int>(state.range(0))) +
                     "\nfunction run() m:fill(p) end");
}
BENCHMARK(BM_MapFillDensity)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// A program of the leaves `state.range(0)` picks, and `call` on it in every round.
void measure_program(benchmark::State& state, const std::string& call) {
  measure(state, "m = game.map({name = 'b', side = 8})\n" +
                     leaf_program(static_cast<int>(state.range(0))) + "\nfunction run() " +
                     call + " end");
}

void BM_DensityAt(benchmark::State& state) { measure_program(state, "p:at(1, 2, 3, 4)"); }
BENCHMARK(BM_DensityAt)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

void BM_DensityBounds(benchmark::State& state) {
  measure_program(state, "p:bounds({x = 1, y = 2, z = 3, seed = 4})");
}
BENCHMARK(BM_DensityBounds)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

void BM_DensityCompile(benchmark::State& state) { measure_program(state, "game.density(tree(11))"); }
BENCHMARK(BM_DensityCompile)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_NoiseHeightmap(benchmark::State& state) {
  measure(state,
          "function run() game.noise_heightmap({x = 1, y = 2, z = 3, seed = 4}, "
          "{octaves = 16}) end");
}
BENCHMARK(BM_NoiseHeightmap)->Unit(benchmark::kMicrosecond);


}  // namespace
}  // namespace bench_engine_costs
