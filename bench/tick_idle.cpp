// One whole tick (`run_tick`: the fifteen phases and the end of the tick) of an idle world
// holding 1,000 resident, saved chunks: no players, no requests, no mods.
#include <benchmark/benchmark.h>

#include "bench/bench_tick.h"

namespace bench_tick_idle {

namespace {

using namespace orrvik_server;

void BM_IdleTick(benchmark::State& state) {
  orrvik_bench::TickWorld world;
  if (!world.open()) {
    state.SkipWithError("the world did not open");
    return;
  }
  // 10 × 10 × 10 chunks, stored and clean, as after a while without players.
  world.fill({0, -5, 0}, {10, 5, 10});
  auto* slot = &world.world();
  (void)slot->sql_calls.take();
  tick::Context context = world.held.context();

  std::uint64_t tick = 0;
  for (auto _ : state) {
    tick::run_tick(context, tick);
    tick += 1;
  }
  state.counters["resident"] = static_cast<double>(slot->resident_positions("overworld").size());
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_tick_idle
