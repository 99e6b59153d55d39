// One whole tick (`run_tick`: the fifteen phases and the end of the tick) of an idle world
// holding 1,000 resident, saved chunks: no players, no requests, no mods.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>

#include "bench/bench_world.h"
#include "server/tick/context.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"

namespace {

using namespace orrvik_server;
namespace ep = transport::endpoint;

void BM_IdleTick(benchmark::State& state) {
  orrvik_bench::BenchWorld bench;
  auto opened = world::World::open(bench.open(), 7);
  if (!opened) {
    state.SkipWithError("the world did not open");
    return;
  }
  tick::Holdings held;
  held.shared = testing::make_shared_state();
  held.domains = std::make_shared<ep::SharedDomains>();
  held.lease = lease::Lease{}.with_terrain({}, held.ponds).with_players(held.shared->bodies());
  std::optional<world::World>& slot = held.world_slot;
  slot.emplace(std::move(*opened));
  // 10 × 10 × 10 chunks, stored and clean, as after a while without players.
  for (std::int32_t x = 0; x < 10; ++x)
    for (std::int32_t y = -5; y < 5; ++y)
      for (std::int32_t z = 0; z < 10; ++z) {
        const orrvik_core::ChunkPos pos{x, y, z};
        (void)slot->adopt_generated("overworld", pos, orrvik_bench::terrain_chunk(pos), {});
      }
  (void)slot->save_dirty_within(std::chrono::hours(1));
  slot->space_of("overworld").arrived.clear();
  (void)slot->sql_calls.take();
  tick::Context context = held.context();

  std::uint64_t tick = 0;
  for (auto _ : state) {
    tick::run_tick(context, tick);
    tick += 1;
  }
  state.counters["resident"] = static_cast<double>(slot->resident_positions("overworld").size());
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);

}  // namespace
