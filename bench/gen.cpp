// World generation: simplex noise per sample (batch fill against a plain scalar loop, and per
// instruction-set variant), fractal fills, density programs with and without reuse of
// repeated noise, chunk fills, conversion to a chunk, and whole-map passes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/detgen/buffer.h"
#include "core/detgen/density.h"
#include "core/detgen/map.h"
#include "core/detgen/noise.h"
#include "core/base/rng.h"
#include "tests/core/support/terrain.h"

namespace bench_gen {

namespace {

using orrvik_core::ChunkPos;
using namespace orrvik_core::detgen;

const noise::Grid3 kChunkGrid{16, 16, 16, 100.5f, -20.25f, 3.0f, 1.0f};
const noise::NoiseParams kOneOctave{1, 0.02f, 2.0f, 0.5f};

// Items are samples: the report's rate is samples per second, its inverse ns per sample.
void BM_Simplex3dFill(benchmark::State& state) {
  std::vector<float> out(kChunkGrid.count());
  for (auto _ : state) {
    benchmark::DoNotOptimize(noise::fill_3d(42, kChunkGrid, kOneOctave, out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_Simplex3dFill);

// The reference: the same samples, one call of the scalar noise each.
void BM_Simplex3dScalarLoop(benchmark::State& state) {
  std::vector<float> out(kChunkGrid.count());
  for (auto _ : state) {
    std::size_t i = 0;
    for (std::uint64_t c = 0; c < 16; ++c) {
      for (std::uint64_t b = 0; b < 16; ++b) {
        for (std::uint64_t a = 0; a < 16; ++a) {
          out[i++] = noise::simplex_3d(42, (static_cast<float>(a) + 100.5f) * 0.02f,
                                       (static_cast<float>(b) + -20.25f) * 0.02f,
                                       (static_cast<float>(c) + 3.0f) * 0.02f);
        }
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_Simplex3dScalarLoop);

void BM_Simplex3dFillVariant(benchmark::State& state, std::string variant) {
  std::vector<float> out(kChunkGrid.count());
  for (auto _ : state) {
    benchmark::DoNotOptimize(noise::fill_3d_variant(variant, 42, kChunkGrid, kOneOctave, out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

void BM_Fractal4Octaves16(benchmark::State& state) {
  std::vector<float> out(kChunkGrid.count());
  for (auto _ : state) {
    benchmark::DoNotOptimize(noise::fill_3d(42, kChunkGrid, {4, 0.02f, 2.0f, 0.5f}, out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_Fractal4Octaves16);

/// A terrain program whose surface and cave noises each appear twice; with `distinct` the
/// repeats use other streams, so every noise node is computed (the memo has nothing to reuse).
density::Density terrain_program(bool distinct) {
  using density::Op;
  const noise::NoiseParams hills{4, 0.008f, 2.0f, 0.5f};
  const noise::NoiseParams caves{2, 0.04f, 2.0f, 0.5f};
  const std::uint64_t again = distinct ? 1000 : 0;
  const std::vector<Op> ops = {
      Op::Const{64}, Op::Noise2{18, hills, 1}, Op::Add{}, Op::Coord{1}, Op::Sub{},
      Op::Noise{4, {1, 2, 1}, caves, 2}, Op::Add{},
      // caves carve where |noise| is small, 10 blocks under the same surface
      Op::Const{0.08f}, Op::Noise{4, {1, 2, 1}, caves, 2 + again}, Op::Abs{}, Op::Sub{},
      Op::Const{64}, Op::Noise2{18, hills, 1 + again}, Op::Add{}, Op::Coord{1}, Op::Sub{},
      Op::Const{10}, Op::Sub{}, Op::Clamp{0, 1}, Op::Min{}, Op::Const{-1}, Op::Mul{}, Op::Min{}};
  return density::Density::compile(ops).value();
}

void BM_DensityTerrain18(benchmark::State& state, bool memo) {
  const density::Density program = terrain_program(!memo);
  const density::Grid3 grid = buffer::corner_grid({3, 3, -2});
  std::vector<float> out(grid.count());
  density::Scratch scratch;
  for (auto _ : state) {
    benchmark::DoNotOptimize(program.evaluate_with(7, grid, out, scratch));
    benchmark::ClobberMemory();
  }
  state.counters["memo_slots"] = program.memo_slots();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK_CAPTURE(BM_DensityTerrain18, memo_on, true);
BENCHMARK_CAPTURE(BM_DensityTerrain18, memo_off, false);

// The fixed terrain's ground: its bound decides a chunk far above or below the surface.
void BM_FillDensity(benchmark::State& state, ChunkPos pos) {
  const orrvik_core::testing::Terrain terrain;
  for (auto _ : state) {
    buffer::ChunkBuffer b(pos);
    benchmark::DoNotOptimize(b.fill_density(terrain.ground(), 7, 2));
    benchmark::DoNotOptimize(b.storage().data());
  }
}
BENCHMARK_CAPTURE(BM_FillDensity, all_air, ChunkPos{3, 12, -2});
BENCHMARK_CAPTURE(BM_FillDensity, all_solid, ChunkPos{3, -6, -2});
BENCHMARK_CAPTURE(BM_FillDensity, mixed, ChunkPos{3, 3, -2});

void BM_ToChunk(benchmark::State& state, int kind) {
  const orrvik_core::testing::Terrain terrain;
  buffer::ChunkBuffer b({0, 3, 0});
  if (kind == 1) {
    (void)b.fill_density(terrain.ground(), 1, 2);
    b.set_block(5, 15, 5, 3);
  } else if (kind == 2) {
    b = terrain.generate(1, {0, 3, 0});
  }
  for (auto _ : state) benchmark::DoNotOptimize(b.to_chunk());
}
BENCHMARK_CAPTURE(BM_ToChunk, uniform, 0);
BENCHMARK_CAPTURE(BM_ToChunk, mixed, 1);
BENCHMARK_CAPTURE(BM_ToChunk, expanded, 2);

// A whole chunk from the fixed terrain generator: palette, caves, layers, cover and sea.
void BM_TerrainChunk(benchmark::State& state) {
  const orrvik_core::testing::Terrain terrain;
  std::int32_t x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(terrain.generate(1, {x++, 3, 0}).to_chunk());
}
BENCHMARK(BM_TerrainChunk);

map::Map noisy_map() {
  auto m = map::Map::create(1024, 4, -2048, -2048).value();
  m.noise(3, {4, 0.002f, 2.0f, 0.5f}, 30.0f);
  return m;
}

void BM_MapBlur1024R8(benchmark::State& state) {
  const map::Map source = noisy_map();
  for (auto _ : state) {
    state.PauseTiming();
    map::Map m = source;
    state.ResumeTiming();
    benchmark::DoNotOptimize(m.blur(8));
  }
}
BENCHMARK(BM_MapBlur1024R8)->Unit(benchmark::kMillisecond);

void BM_MapFill1024(benchmark::State& state) {
  using density::Op;
  const density::Density program =
      density::Density::compile({Op::Const{64}, Op::Noise2{18, {4, 0.004f, 2.0f, 0.5f}, 1},
                                 Op::Add{}, Op::Coord{1}, Op::Sub{}})
          .value();
  map::Map m = map::Map::create(1024, 4, -2048, -2048).value();
  for (auto _ : state) benchmark::DoNotOptimize(m.fill(program, 0.0f, 9));
  state.SetItemsProcessed(state.iterations() * 1024 * 1024);
}
BENCHMARK(BM_MapFill1024)->Unit(benchmark::kMillisecond);

const bool kVariantsRegistered = [] {
  for (const auto variant : noise::kernel_variants()) {
    benchmark::RegisterBenchmark(("BM_Simplex3dFillVariant/" + std::string(variant)).c_str(),
                                 BM_Simplex3dFillVariant, std::string(variant));
  }
  return true;
}();

}  // namespace

}  // namespace bench_gen
