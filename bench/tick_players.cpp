// One simulation tick with 64 players walking through generated terrain: each walks one
// block a tick and asks for the chunks around it as a client does, mods write a few blocks
// and pour some water. The tick runs the world-side phases with the serving lap between
// them ("edits", "serving", "light", "fluid", "unload", "save chunks", "save mod state",
// "save entities", "saving"), each closed by its lap; the players, digging, placing, mods,
// player hooks and entities phases are not part of this program, and the walking is done
// by the program in their stead. Each lap's mean and share of the tick come from the phase
// ledger.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "bench/bench_world.h"
#include "bench/smoke.h"
#include "core/fluid/fluid.h"
#include "server/tick/serving.h"
#include "server/lease/lease.h"
#include "net/runtime/oneshot.h"
#include "server/tick/context.h"
#include "server/endpoint/chunk_request.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/tick/services_fixture.h"

namespace bench_tick_players {

namespace {

using namespace orrvik_server;
namespace ep = transport::endpoint;
using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;
using orrvik_core::proto::Edit;

constexpr std::size_t kPlayers = 64;
constexpr int kRadius = 2;  // chunks asked for around a player, across
constexpr int kDepth = 1;   // and up and down
constexpr std::size_t kSeedsPerTick = 16;
const std::uint64_t kWarmTicks = orrvik_bench::smoke_sized(100, 2);

/// Terrain below y = 0 and air above, without mods.
class TerrainVm final : public world::GeneratorVm {
 public:
  std::expected<world::GeneratedChunk, world::ScriptError> generate_chunk(
      std::string_view, std::uint64_t, ChunkPos pos, orrvik_core::MaterialId) override {
    if (pos.y >= 0) return world::GeneratedChunk{world::air_chunk(pos), {}};
    return world::GeneratedChunk{orrvik_bench::terrain_chunk(pos), {}};
  }
  std::expected<world::Tint, world::ScriptError> chunk_tint(std::string_view, std::uint64_t,
                                                            ChunkPos) override {
    return world::kGreyTint;
  }
  std::expected<std::optional<orrvik_core::proto::ChunkFog>, world::ScriptError> chunk_fog(
      std::string_view, std::uint64_t, ChunkPos) override {
    return std::nullopt;
  }
  void set_world_seed(std::uint64_t) override {}
  void fault(std::string_view) override {}
  std::vector<std::string> faulted_mods() const override { return {}; }
};

orrvik_core::fluid::Fluids bench_fluids() {
  orrvik_core::fluid::Fluids fluids;
  orrvik_core::fluid::Registered water;
  water.name = "bench:water";
  water.waterlogs_at = 14;
  (void)fluids.register_fluid(water);
  return fluids;
}

using Phase = void (*)(tick::Context&, world::World&, tick::Working&, std::uint64_t);

/// The phases after the serving lap, with their laps.
constexpr std::pair<Phase, std::string_view> kAfterServing[] = {
    {tick::light_phase, "light"},
    {tick::fluid_phase, "fluid"},
    {tick::unload_phase, "unload"},
    {tick::save_chunks_phase, "save chunks"},
    {tick::save_mod_state_phase, "save mod state"},
    {tick::save_entities_phase, "save entities"},
    {tick::saving_phase, "saving"},
};

/// Everything the simulation thread would hold, with the tick's context over it.
struct TickWorld {
  TickWorld() {
    auto opened = world::World::open(bench_world.open(), 7);
    if (!opened) std::abort();
    world_slot.emplace(std::move(*opened));
    ep::SharedSetup setup = orrvik_server::testing::basic_setup();
    setup.max_players = kPlayers;
    setup.view_distance = 4;
    setup.vertical_view_distance = 2;
    shared = orrvik_server::testing::make_shared_state(std::move(setup));
    for (std::size_t i = 0; i < kPlayers; ++i) {
      const auto id = orrvik_server::testing::player(static_cast<std::uint8_t>(i + 1));
      // An 8 × 8 grid, four chunks apart, walking east.
      shared->add_player(
          id, {static_cast<std::int32_t>(i % 8) * 64, 1, static_cast<std::int32_t>(i / 8) * 64});
      walkers.push_back({id, {}});
    }
    services = orrvik_server::testing::tick_services(shared);
  }

  tick::Context context() {
    return tick::Context{world_slot, lease,   phases,       *shared, generator, ponds,
                         lights,     {},      {},           trace,   nullptr,   control,
                         nullptr,    randoms, light_fluids, carry,   services};
  }

  /// Moves every body one block east and asks for the chunks around it not asked for yet.
  void walk() {
    std::vector<std::pair<std::size_t, ChunkPos>> at;
    {
      std::lock_guard lock(shared->bodies()->mutex);
      for (std::size_t i = 0; i < walkers.size(); ++i) {
        ep::PlayerSim& body = shared->bodies()->map.at(walkers[i].id);
        body.position[0] += 3.0f;
        if (body.position[0] >= 48.0f) {
          body.position[0] -= 48.0f;
          body.chunk.x += 1;
        }
        at.emplace_back(i, body.chunk);
      }
    }
    for (const auto& [i, centre] : at) {
      Walker& walker = walkers[i];
      for (int dx = -kRadius; dx <= kRadius; ++dx) {
        for (int dz = -kRadius; dz <= kRadius; ++dz) {
          for (int dy = -kDepth; dy <= kDepth; ++dy) {
            const ChunkPos pos{centre.x + dx, centre.y + dy, centre.z + dz};
            if (walker.asked.contains(pos)) continue;
            auto reply = shared->request_chunk_at("overworld", pos, std::nullopt);
            if (!reply) return;  // the queue is full: asked again next tick
            walker.asked.insert(pos);
            replies.push_back(std::move(*reply));
          }
        }
      }
    }
  }

  /// A few scripted writes beside the players, and now and then a pour of water.
  void script(std::uint64_t tick) {
    std::vector<ChunkPos> centres;
    for (const auto& [domain, centre] : shared->player_centres()) centres.push_back(centre);
    for (std::size_t i = 0; i < kSeedsPerTick; ++i) {
      const ChunkPos c = centres[(tick * kSeedsPerTick + i) % centres.size()];
      const BlockPos b{c.x * 16 + static_cast<std::int32_t>(i), 0, c.z * 16 + 8};
      (void)shared->queue_seed("overworld", Edit{Edit::Block{b, 3}});
    }
    if (tick % 10 == 0) {
      auto held = ponds->write();
      const ChunkPos c = centres[(tick / 10) % centres.size()];
      (*held)
          ->of("overworld")
          .set({c.x * 16 + 8, 2, c.z * 16 + 8}, orrvik_core::fluid::make_word(1, 27));
    }
  }

  void run(std::uint64_t tick) {
    walk();
    script(tick);
    world::World& world = *world_slot;
    phases.reset();
    tick::Context c = context();
    tick::Working working;
    tick::edits_phase(c, world, working, tick);
    phases.lap("edits");
    handle::Serving serving{.shared = *shared,
                            .world = world,
                            .source = generator,
                            .has_vm = true,
                            .lights = lights,
                            .ponds = ponds,
                            .control = control};
    handle::serving_lap(serving, nullptr, carry.parked, carry.lag, tick, phases);
    for (const auto& [phase, lap] : kAfterServing) {
      phase(c, world, working, tick);
      phases.lap(lap);
    }
    phases.attribute_sql(world.sql_calls.take());
    // Answers are dropped as a client that has read them.
    replies.clear();
  }

  struct Walker {
    ep::PlayerUuid id;
    std::set<ChunkPos> asked;
  };

  orrvik_bench::BenchWorld bench_world;
  std::optional<world::World> world_slot;
  lease::Lease lease;
  sim::Phases phases = sim::Phases::start();
  std::shared_ptr<ep::Shared> shared;
  world::Generator generator{std::make_unique<TerrainVm>()};
  fluid::SharedPonds ponds =
      std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>(fluid::Ponds(bench_fluids(), {}));
  light::SharedLights lights = std::make_shared<orrvik_core::PoisonableRw<light::Lights>>();
  std::optional<trace::Trace> trace;
  sim::Control control;
  std::set<orrvik_core::MaterialId> randoms;
  std::set<orrvik_core::fluid::FluidId> light_fluids;
  tick::CarryOver carry;
  tick::Services services;
  std::vector<Walker> walkers;
  std::vector<runtime::OneshotReceiver<std::optional<ep::Served>>> replies;
};

void BM_TickWith64WalkingPlayers(benchmark::State& state) {
  TickWorld tw;
  std::uint64_t tick = 0;
  for (; tick < kWarmTicks; ++tick) tw.run(tick);
  sim::PhaseLedger ledger;
  for (auto _ : state) {
    tw.run(tick);
    ledger.add(tw.phases);
    ++tick;
  }
  const double tick_ms = ledger.tick_mean().to_chrono().count() / 1e6;
  state.counters["tick_ms"] = tick_ms;
  for (const char* lap : {"edits", "serving", "light", "fluid", "unload", "save chunks",
                          "save mod state", "save entities", "saving"}) {
    const double ms = ledger.part_mean(lap, "").to_chrono().count() / 1e6;
    state.counters[std::string(lap) + " ms"] = ms;
    state.counters[std::string(lap) + " %"] = tick_ms > 0 ? 100.0 * ms / tick_ms : 0.0;
  }
  state.counters["resident"] = static_cast<double>(tw.control->resident_chunks.load());
  state.counters["lit"] = static_cast<double>(tw.control->chunks_lit.load());
}
BENCHMARK(BM_TickWith64WalkingPlayers)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orrvik_bench::smoke_sized(300, 2));

}  // namespace

}  // namespace bench_tick_players
