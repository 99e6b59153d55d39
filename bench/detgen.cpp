#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/base/rng.h"
#include "core/base/trig.h"
#include "core/world/tick.h"

namespace bench_detgen {

namespace {

using orrvik_core::detgen::StreamRng;
namespace trig = orrvik_core::detgen::trig;

void BM_StreamRngNextU64(benchmark::State& state) {
  StreamRng rng(42, 1, 2, 3, "bench");
  for (auto _ : state) benchmark::DoNotOptimize(rng.next_u64());
}
BENCHMARK(BM_StreamRngNextU64);

void BM_StreamRngBelow(benchmark::State& state) {
  StreamRng rng(42, 1, 2, 3, "bench");
  for (auto _ : state) benchmark::DoNotOptimize(rng.below(27));
}
BENCHMARK(BM_StreamRngBelow);

// Keying is paid once per chunk per tick by the random tick and once per square by scatter.
void BM_StreamRngKey(benchmark::State& state) {
  std::int32_t x = 0;
  for (auto _ : state) {
    StreamRng rng(42, x++, -3, 7, "engine:random_tick");
    benchmark::DoNotOptimize(rng);
  }
}
BENCHMARK(BM_StreamRngKey);

void BM_Trig(benchmark::State& state, float (*fn)(float)) {
  float x = -100.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(x));
    x += 0.01f;
  }
}
BENCHMARK_CAPTURE(BM_Trig, sin, &trig::sin);
BENCHMARK_CAPTURE(BM_Trig, cos, &trig::cos);

// Keyed once per ticked chunk per tick; the three blocks come back by value.
void BM_RandomCells(benchmark::State& state) {
  std::uint64_t tick = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orrvik_core::tick::random::cells(42, {-3, 1, 7}, tick++));
  }
}
BENCHMARK(BM_RandomCells);

}  // namespace

}  // namespace bench_detgen
