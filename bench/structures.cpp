// Structures: scattering trees over a chunk, rasterising a tree from its shapes, and the
// fixed terrain with trees over a region of 20 × 20 × 20 chunks (chunks per second).
#include <benchmark/benchmark.h>

#include "bench/smoke.h"
#include "core/detgen/buffer.h"
#include "core/detgen/shapes.h"
#include "tests/core/support/terrain.h"

namespace bench_structures {

namespace {

using namespace orrvik_core;
using namespace orrvik_core::detgen;

void BM_ScatterTrees(benchmark::State& state) {
  auto ground =
      density::Density::compile({density::Op::Const{40}, density::Op::Coord{1}, density::Op::Sub{}})
          .value();
  const Schematic tree = testing::tree_schematic();
  buffer::ScatterSpec spec;
  spec.depth = &ground;
  spec.schematics = {&tree};
  spec.cell = 5;
  spec.chance = 0.7f;
  std::int32_t x = 0;
  std::size_t stamps = 0;
  for (auto _ : state) {
    buffer::ChunkBuffer b({x++, 2, 0});
    stamps += b.scatter(3, spec).value();
    benchmark::DoNotOptimize(b.storage().data());
  }
  state.counters["stamps_per_chunk"] =
      static_cast<double>(stamps) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ScatterTrees);

void BM_RasteriseTree(benchmark::State& state) {
  std::size_t blocks = 0;
  for (auto _ : state) blocks = testing::tree_schematic().blocks.size();
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_RasteriseTree);

void BM_TerrainWithTreesRegion(benchmark::State& state) {
  const testing::Terrain terrain(true);
  std::int64_t chunks = 0;
  // The smoke run takes the 2 × 2 × 2 chunks at the region's centre.
  const std::int32_t half = orrvik_bench::smoke_sized(10, 1);
  for (auto _ : state) {
    for (std::int32_t z = -half; z < half; ++z)
      for (std::int32_t y = 4 - half; y < 4 + half; ++y)
        for (std::int32_t x = -half; x < half; ++x) {
          benchmark::DoNotOptimize(terrain.generate(1, {x, y, z}).to_chunk());
          ++chunks;
        }
  }
  state.counters["chunks_per_second"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TerrainWithTreesRegion)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

}  // namespace bench_structures
