// One whole tick (`run_tick`: the fifteen phases and the end of the tick) of an idle world
// holding 1,000 resident, saved chunks: no players, no requests, no mods.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "bench/bench_world.h"
#include "server/tick/context.h"
#include "server/transport/shared.h"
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
  std::optional<world::World> slot(std::move(*opened));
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

  auto shared = testing::make_shared_state();
  auto ponds = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>();
  auto lights = std::make_shared<orrvik_core::PoisonableRw<light::Lights>>();
  lease::Lease lease = lease::Lease{}.with_terrain({}, ponds).with_players(shared->bodies());
  sim::Phases phases = sim::Phases::start();
  world::Generator generator;
  const std::vector<orrvik_core::MaterialId> passable;
  const std::vector<orrvik_core::MaterialId> second_physics;
  std::optional<trace::Trace> trace;
  const sim::Control control;
  const std::set<orrvik_core::MaterialId> random_tick_materials;
  const std::set<orrvik_core::fluid::FluidId> light_fluids;
  tick::CarryOver carry;
  tick::Context context{.world_slot = slot,
                        .lease = lease,
                        .phases = phases,
                        .endpoint = *shared,
                        .generator = generator,
                        .ponds = ponds,
                        .lights = lights,
                        .passable = passable,
                        .second_physics = second_physics,
                        .trace = trace,
                        .domains = std::make_shared<ep::SharedDomains>(),
                        .control = control,
                        .pool = nullptr,
                        .random_tick_materials = random_tick_materials,
                        .light_fluids = light_fluids,
                        .carry = carry};

  std::uint64_t tick = 0;
  for (auto _ : state) {
    tick::run_tick(context, tick);
    tick += 1;
  }
  state.counters["resident"] = static_cast<double>(slot->resident_positions("overworld").size());
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);

}  // namespace
