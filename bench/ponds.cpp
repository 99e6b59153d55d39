// The server's fluid and light per domain: one fluid tick over a 64-chunk lake whose
// surface is all woken (the tick's step budget decides the cost) and over the same lake
// once settled; relighting around one block edit in full sun; lighting a chunk that has
// just become resident (open air over terrain, and a terrain chunk under open air).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

#include "bench/bench_world.h"
#include "core/fluid/fluid.h"
#include "server/fluid/ponds.h"
#include "server/light/lights.h"
#include "server/world/world.h"

namespace bench_ponds {

namespace {

using namespace orrvik_core;
using orrvik_core::fluid::layer::FluidLayer;
using orrvik_server::fluid::Fluidics;
using orrvik_server::light::Dry;
using orrvik_server::light::Lighting;
using orrvik_server::light::LightTables;
using orrvik_server::world::World;

constexpr std::string_view kDomain = "overworld";
constexpr MaterialId kStone = 2;
constexpr MaterialId kLamp = 9;  // a terrain material that glows

World open_world(orrvik_bench::BenchWorld& files) {
  auto world = World::open(files.open(), 1);
  if (!world) std::abort();
  return std::move(*world);
}

void adopt(World& world, const ChunkPos& pos, Chunk chunk) {
  if (!world.adopt_generated(kDomain, pos, std::move(chunk), {})) std::abort();
}

// An 8 × 8-chunk lake two blocks deep on a stone floor: the bottom layer full, the top
// layer uneven (1 to 27 cells), so that every top block has somewhere to spread.
struct Lake {
  orrvik_bench::BenchWorld files;
  World world = open_world(files);
  Fluidics fluid;

  Lake() : fluid(water()) {
    for (std::int32_t cz = 0; cz < 8; ++cz) {
      for (std::int32_t cx = 0; cx < 8; ++cx) {
        adopt(world, {cx, -1, cz}, Chunk::filled({cx, -1, cz}, kStone));
        adopt(world, {cx, 0, cz}, Chunk::filled({cx, 0, cz}, 0));
        FluidLayer layer;
        for (std::uint32_t z = 0; z < 16; ++z) {
          for (std::uint32_t x = 0; x < 16; ++x) {
            layer.set(x, 0, z, fluid::make_word(1, 27));
            layer.set(x, 1, z, fluid::make_word(1, 1 + (x * 7 + z * 13 + cx * 3 + cz) % 27));
          }
        }
        fluid.chunk_loaded({cx, 0, cz}, std::move(layer), world.find_space(kDomain));
      }
    }
    for (std::int32_t z = 0; z < 128; ++z) {
      for (std::int32_t x = 0; x < 128; ++x) fluid.solver.dirty.insert({x, 1, z});
    }
  }

  static fluid::Fluids water() {
    fluid::Fluids fluids;
    fluid::Registered entry;
    entry.name = "bench:water";
    entry.waterlogs_at = 14;
    (void)fluids.register_fluid(entry);
    return fluids;
  }
};

void BM_FluidTickWokenLake64Chunks(benchmark::State& state) {
  Lake lake;
  std::uint64_t tick = 0;
  std::size_t flows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fluidics fresh = lake.fluid;
    state.ResumeTiming();
    flows += fresh.tick(kDomain, lake.world, ++tick, 7).size();
    benchmark::DoNotOptimize(fresh.layers);
    state.PauseTiming();
    { Fluidics dropped = std::move(fresh); }
    state.ResumeTiming();
  }
  state.counters["flows_per_tick"] =
      benchmark::Counter(static_cast<double>(flows) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FluidTickWokenLake64Chunks)->Unit(benchmark::kMicrosecond);

void BM_FluidTickSettledLake64Chunks(benchmark::State& state) {
  Lake lake;
  lake.fluid.solver.dirty.clear();
  std::uint64_t tick = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lake.fluid.tick(kDomain, lake.world, ++tick, 7));
  }
}
BENCHMARK(BM_FluidTickSettledLake64Chunks);

LightTables bench_tables() {
  LightTables tables;
  tables.emission.assign(kLamp + 1, 0);
  tables.emission[kLamp] = 0x0C00;
  tables.see_through.assign(kLamp + 1, 0);
  tables.falloff.assign(kLamp + 1, 0);
  return tables;
}

// 3 × 3 columns of chunks: terrain at y = -1, open air at y = 0, every chunk lit.
struct Lit3x3 {
  orrvik_bench::BenchWorld files;
  World world = open_world(files);
  Lighting lighting{bench_tables()};
  Dry dry;

  Lit3x3() {
    for (std::int32_t cz = -1; cz <= 1; ++cz) {
      for (std::int32_t cx = -1; cx <= 1; ++cx) {
        adopt(world, {cx, -1, cz}, orrvik_bench::terrain_chunk({cx, -1, cz}));
        adopt(world, {cx, 0, cz}, Chunk::filled({cx, 0, cz}, 0));
      }
    }
    for (std::int32_t cy = 0; cy >= -1; --cy) {
      for (std::int32_t cz = -1; cz <= 1; ++cz) {
        for (std::int32_t cx = -1; cx <= 1; ++cx) {
          (void)lighting.chunk_loaded_with_fluid(kDomain, world, {cx, cy, cz}, dry);
        }
      }
    }
  }
};

void BM_RelightBlockEditInSun(benchmark::State& state) {
  Lit3x3 lit;
  const BlockPos at{8, 8, 8};
  Chunk* chunk = lit.world.resident(kDomain, at.chunk());
  for (auto _ : state) {
    chunk->set_block_local(at.local(), BlockValue::Full{kStone});
    benchmark::DoNotOptimize(lit.lighting.edited_with_fluid(kDomain, lit.world, at, lit.dry));
    chunk->set_block_local(at.local(), BlockValue::Full{0});
    benchmark::DoNotOptimize(lit.lighting.edited_with_fluid(kDomain, lit.world, at, lit.dry));
  }
  state.counters["edits"] = benchmark::Counter(2.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RelightBlockEditInSun)->Unit(benchmark::kMicrosecond);

// Lights one chunk of the lit 3 × 3 columns again from scratch, as when it becomes resident.
void relight_chunk_load(benchmark::State& state, ChunkPos pos) {
  Lit3x3 lit;
  for (auto _ : state) {
    state.PauseTiming();
    lit.lighting.layers.erase(pos);
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        lit.lighting.chunk_loaded_with_fluid(kDomain, lit.world, pos, lit.dry));
  }
}

void BM_RelightChunkLoadAirOverTerrain(benchmark::State& state) {
  relight_chunk_load(state, {0, 0, 0});
}
BENCHMARK(BM_RelightChunkLoadAirOverTerrain)->Unit(benchmark::kMillisecond);

void BM_RelightChunkLoadTerrainUnderAir(benchmark::State& state) {
  relight_chunk_load(state, {0, -1, 0});
}
BENCHMARK(BM_RelightChunkLoadTerrainUnderAir)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_ponds
