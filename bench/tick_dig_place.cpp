// The player phases of one tick (players, digging, placing) with 200 players who each dig
// a block and ask to place it back every tick: the tick time's median and 99th percentile,
// to be read against the 50 ms tick. With a pick of speed 40 every dig takes one tick
// (27 bites and a placement per player and tick, a stress case); by hand a stone block
// takes 30 ticks and most placements are refused while it is still there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "bench/bench_world.h"
#include "bench/smoke.h"
#include "net/runtime/broadcast.h"
#include "server/tick/context.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/tick/services_fixture.h"

namespace bench_tick_dig_place {

namespace {

namespace ep = orrvik_server::transport::endpoint;
namespace tick = orrvik_server::tick;
using orrvik_core::BlockPos;
using orrvik_core::Chunk;
using orrvik_core::SubNodePos;
using orrvik_core::inventory::Stack;

constexpr orrvik_core::MaterialId kTickStone = 2;
constexpr int kTickPlayers = 200;
constexpr std::array<std::int8_t, 3> kTickTop = {0, 1, 0};

/// The player phases without mods: the frame's VM lookup answers none.
struct TickBench {
  TickBench(orrvik_bench::BenchWorld& files, float speed) {
    auto opened = orrvik_server::world::World::open(files.open(), 1);
    if (!opened) std::abort();
    world.emplace(std::move(*opened));
    // Stone below y = 0, air above, over chunks x -3..2 and z -2..1.
    for (std::int32_t x = -3; x <= 2; ++x) {
      for (std::int32_t z = -2; z <= 1; ++z) {
        if (!world->adopt_generated("overworld", {x, -1, z}, Chunk::filled({x, -1, z}, kTickStone),
                                    {}) ||
            !world->adopt_generated("overworld", {x, 0, z}, Chunk::filled({x, 0, z}, 0), {})) {
          std::abort();
        }
      }
    }
    auto setup = orrvik_server::testing::basic_setup();
    setup.max_players = kTickPlayers;
    setup.tools.emplace(
        "bench:pick",
        orrvik_core::script::vm::Tool{
            "bench:pick", orrvik_core::script::vm::Brush::Block, speed, {}, true, std::nullopt});
    setup.default_tool = "bench:pick";
    shared = orrvik_server::testing::make_shared_state(std::move(setup));
    listener.emplace(shared->subscribe_broadcast());  // one connection listening
    for (int i = 0; i < kTickPlayers; ++i) {
      ep::PlayerUuid uuid;
      uuid.bytes.fill(0);
      uuid.bytes[0] = static_cast<std::uint8_t>(i);
      uuid.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      const BlockPos spawn{(i % 20) * 3 - 30, 0, (i / 20) * 3 - 15};
      shared->add_player(uuid, spawn);
      shared->credit(uuid, {Stack::of(kTickStone, 2430), Stack::of(kTickStone, 2430)});
      players.push_back({uuid, BlockPos{spawn.x + 1, 0, spawn.z}});
    }
    services = orrvik_server::testing::tick_services(shared);
    ponds = std::make_shared<orrvik_core::PoisonableRw<orrvik_server::fluid::Ponds>>();
    lights = std::make_shared<orrvik_core::PoisonableRw<orrvik_server::light::Lights>>();
    context = std::unique_ptr<tick::Context>(new tick::Context{
        world_slot, lease, phases, *shared, generator, ponds, lights, passable, second, trace,
        nullptr, control, nullptr, random_ticks, light_fluids, carry, services});
  }

  /// One tick of the three phases; every player digs its block and places it again.
  void run(std::uint64_t number) {
    for (const auto& [player, block] : players) {
      const SubNodePos cell{block.x * 3 + 1, 0, block.z * 3 + 1};
      shared->set_dig(player, cell);
      (void)shared->queue_placement(
          ep::PlacementRequest{player, cell, kTickTop, kTickStone, 0, std::nullopt, {}});
    }
    tick::Working working;
    tick::players_phase(*context, *world, working, number);
    tick::digging_phase(*context, *world, working, number);
    tick::placing_phase(*context, *world, working, number);
    while (listener->try_recv()) {
    }
    // The fluid phase takes the woken blocks every tick.
    auto wet = ponds->write();
    if (!wet) std::abort();
    for (auto& [domain, fluidics] : (*wet)->domains) fluidics.solver.dirty.clear();
  }

  std::optional<orrvik_server::world::World> world;
  std::shared_ptr<ep::Shared> shared;
  std::optional<orrvik_server::runtime::BroadcastReceiver<ep::Broadcast>> listener;
  std::vector<std::pair<ep::PlayerUuid, BlockPos>> players;
  std::optional<orrvik_server::world::World> world_slot;
  orrvik_server::lease::Lease lease;
  orrvik_server::sim::Phases phases = orrvik_server::sim::Phases::start();
  orrvik_server::world::Generator generator;
  orrvik_server::fluid::SharedPonds ponds;
  orrvik_server::light::SharedLights lights;
  std::vector<orrvik_core::MaterialId> passable;
  std::vector<orrvik_core::phys::Friction> second;
  std::optional<orrvik_server::trace::Trace> trace;
  orrvik_server::sim::Control control;
  std::set<orrvik_core::MaterialId> random_ticks;
  std::set<orrvik_core::fluid::FluidId> light_fluids;
  tick::CarryOver carry;
  tick::Services services;
  std::unique_ptr<tick::Context> context;
};

void BM_PlayerPhasesOf200Players(benchmark::State& state) {
  orrvik_bench::BenchWorld files;
  TickBench bench(files, static_cast<float>(state.range(0)));
  std::uint64_t number = 1;
  for (int warm = 0; warm < 5; ++warm) bench.run(number++);
  std::vector<double> took;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bench.run(number++);
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::ranges::sort(took);
  const auto at = [&](double share) {
    return took[std::min(took.size() - 1, static_cast<std::size_t>(share * took.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["budget_ms"] = 50.0;
}
BENCHMARK(BM_PlayerPhasesOf200Players)
    ->ArgName("tool_speed")
    ->Arg(40)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(orrvik_bench::smoke_sized(2.0, 0.001));

}  // namespace

}  // namespace bench_tick_dig_place
