// The simulation thread's part of taking generated chunks in, alone: the reference terrain
// mod's chunks of a 20 × 20 × 20 chunk region around the surface (the region of
// bench/genpool.cpp's lit run), made once by the pool, then per pass adopted into a fresh
// world and lit one by one in the order the pool gave them, as the simulation does as
// they arrive. Chunks per second of that thread, without the generation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "bench/bench_light.h"
#include "bench/smoke.h"
#include "server/light/lights.h"
#include "server/world/world.h"
#include "server/worldgen/pool.h"
#include "tests/core/support/terrain.h"
#include "tests/server/support/worker_setup.h"

namespace bench_lightload {

namespace {

using namespace orrvik_server;
using orrvik_core::ChunkPos;

/// x and z from -10 to 9, y from -6 to 13; the smoke run's 2 × 2 × 2 chunks at the surface.
std::vector<orrvik_core::ChunkPos> lit_region() {
  const bool small = orrvik_bench::smoke();
  const std::int32_t low_xz = small ? -1 : -10;
  const std::int32_t high_xz = small ? 1 : 10;
  const std::int32_t low_y = small ? 3 : -6;
  const std::int32_t high_y = small ? 5 : 14;
  std::vector<orrvik_core::ChunkPos> out;
  for (std::int32_t y = low_y; y < high_y; ++y)
    for (std::int32_t z = low_xz; z < high_xz; ++z)
      for (std::int32_t x = low_xz; x < high_xz; ++x) out.push_back({x, y, z});
  return out;
}

template <class T>
void bytes_of(T value, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void BM_AdoptAndLightRegion(benchmark::State& state) {
  const auto mods = std::filesystem::path(ORRVIK_EXAMPLES) / "mods";
  const std::vector<std::string> selected{"terrain"};
  auto tick = testing::tick_vm(mods, selected);
  const worldgen::WorkerSpec spec = testing::worker_spec(*tick, mods, selected);
  const light::LightTables tables = orrvik_bench::light_tables(*tick);
  const std::uint64_t seed = 1;
  // The region, made once in the order one worker finishes it.
  std::vector<worldgen::Done> made;
  {
    auto started = worldgen::Pool::start(spec, 1);
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    worldgen::Pool pool = std::move(*started);
    const auto wanted = lit_region();
    std::size_t next = 0;
    while (made.size() < wanted.size()) {
      while (next < wanted.size() && pool.submit("overworld", wanted[next], seed)) ++next;
      auto done = pool.finished();
      for (auto& d : done) made.push_back(std::move(d));
      if (done.empty()) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  const light::Dry dry;
  orrvik_bench::LitWorld lit;
  std::vector<worldgen::Done> pass;
  std::uint64_t solid = 0;
  // With ORRVIK_LIGHT_HASH set, the first pass prints one hash of every load's touched
  // chunks and of the light the region ends with, so a change to the lighting can be checked
  // against what the code before it made.
  bool hash_light = std::getenv("ORRVIK_LIGHT_HASH") != nullptr;
  std::vector<std::uint8_t> all;
  for (auto _ : state) {
    state.PauseTiming();
    lit.renew(tables, seed);
    world::World& world = *lit.world;
    light::Lighting& lighting = *lit.lighting;
    pass = made;
    state.ResumeTiming();
    for (auto& d : pass) {
      if (!world.adopt_generated(d.domain, d.pos, std::move(d.chunk), std::move(d.fluid))) {
        std::abort();
      }
      auto touched = lighting.chunk_loaded_with_fluid(d.domain, world, d.pos, dry);
      if (hash_light) {
        std::vector<ChunkPos> sorted(touched.begin(), touched.end());
        std::sort(sorted.begin(), sorted.end());
        for (const auto& t : sorted) {
          for (const std::int32_t v : {t.x, t.y, t.z}) bytes_of(v, all);
        }
      }
      benchmark::DoNotOptimize(touched);
    }
    solid = lighting.solid_chunks;
    if (hash_light) {
      // Each chunk's form and words, in region order, after the touched sets of every load.
      state.PauseTiming();
      for (const auto& pos : lit_region()) {
        const auto found = lighting.layers.find(pos);
        if (found == lighting.layers.end()) {
          all.push_back(2);
          continue;
        }
        const auto& layer = found->second;
        all.push_back(layer.is_uniform() ? 0 : 1);
        if (layer.is_uniform()) {
          bytes_of(layer.at(0), all);
        } else {
          for (std::uint32_t i = 0; i < orrvik_core::kChunkBlocks; ++i) bytes_of(layer.at(i), all);
        }
      }
      std::fprintf(stderr, "light hash %016llx over %zu chunks\n",
                   static_cast<unsigned long long>(orrvik_core::testing::fnv1a(all)), made.size());
      hash_light = false;
      all.clear();
      state.ResumeTiming();
    }
  }
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(made.size()),
                         benchmark::Counter::kIsRate);
  state.counters["us_per_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(made.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["solid_chunks"] = static_cast<double>(solid);
}
BENCHMARK(BM_AdoptAndLightRegion)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(orrvik_bench::smoke_sized(2.0, 0.001));

}  // namespace

}  // namespace bench_lightload
