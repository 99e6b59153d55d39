// The 3D noise fills alone, per instruction-set variant: the corner grids a chunk's density
// evaluates (18 samples a side, from one block below the chunk's origin) under fractal
// parameters like a terrain's, paired as the density evaluates two noises of one shape and
// single. Far steadier than the whole generation pool, so a kernel change shows here first.
// Then the noise bounds over the same chunks' boxes: the fractal bound a density asks for per
// noise, and one octave's bound over boxes of one to a few lattice cells.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/detgen/noise.h"

namespace bench_noise {

namespace {

using namespace orrvik_core::detgen;

/// Chunk origins of a few columns across the lattice, with negative coordinates among them.
constexpr int kChunks[][3] = {{0, 0, 0},    {1, 3, -2}, {-4, 1, 7},   {12, -2, 5},
                              {-9, 4, -11}, {30, 0, 2}, {-17, 2, 19}, {5, 5, 5}};
/// Octaves and frequency of a broad shape, a mid-scale detail and a fine roughness.
const noise::NoiseParams kParams[] = {
    {4, 1.0f / 64.0f, 2.0f, 0.5f}, {6, 1.0f / 128.0f, 2.0f, 0.5f}, {3, 1.0f / 16.0f, 2.0f, 0.5f}};

noise::Grid3 corner_grid(const int (&chunk)[3]) {
  const auto origin = [](int c) { return static_cast<float>(c * 16 - 1); };
  return {18, 18, 18, origin(chunk[0]), origin(chunk[1]), origin(chunk[2]), 1.0f};
}

/// Items are samples of one noise (a pair's two count twice).
void BM_NoiseFill3dPair(benchmark::State& state, std::string variant) {
  std::vector<float> a(18 * 18 * 18);
  std::vector<float> b(a.size());
  for (auto _ : state) {
    for (const auto& params : kParams) {
      for (const auto& chunk : kChunks) {
        if (!noise::fill_3d_pair_variant(variant, 0x5EEDu, 0xB0A7u, corner_grid(chunk), params,
                                         nullptr, a, b)) {
          state.SkipWithError("unknown variant");
          return;
        }
        benchmark::ClobberMemory();
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<std::int64_t>(a.size()) *
                          std::size(kParams) * std::size(kChunks));
}

void BM_NoiseFill3d(benchmark::State& state, std::string variant) {
  std::vector<float> out(18 * 18 * 18);
  for (auto _ : state) {
    for (const auto& params : kParams) {
      for (const auto& chunk : kChunks) {
        if (!noise::fill_3d_variant(variant, 0x5EEDu, corner_grid(chunk), params, out)) {
          state.SkipWithError("unknown variant");
          return;
        }
        benchmark::ClobberMemory();
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(out.size()) *
                          std::size(kParams) * std::size(kChunks));
}

/// Items are fractal bounds, each over one chunk's corner-grid box (17 blocks a side).
void BM_Fractal3dBounds(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& params : kParams) {
      for (const auto& chunk : kChunks) {
        const noise::Grid3 g = corner_grid(chunk);
        benchmark::DoNotOptimize(noise::fractal_3d_bounds(0x5EEDu, params, g.origin_x,
                                                          g.origin_x + 17.0f, g.origin_y,
                                                          g.origin_y + 17.0f, g.origin_z,
                                                          g.origin_z + 17.0f));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * std::size(kParams) * std::size(kChunks));
}
BENCHMARK(BM_Fractal3dBounds)->Unit(benchmark::kMicrosecond);

/// Items are one-octave bounds over a chunk's box scaled to `state.range(0)` / 64 lattice
/// units a block: 1 takes a few cells, 4 some 8 to 27, 5 up to the 64 the bound takes.
void BM_Simplex3dBounds(benchmark::State& state) {
  const float f = static_cast<float>(state.range(0)) / 64.0f;
  std::int64_t some = 0;
  for (auto _ : state) {
    for (const auto& chunk : kChunks) {
      const noise::Grid3 g = corner_grid(chunk);
      const auto b = noise::simplex_3d_bounds(0x5EEDu, g.origin_x * f, (g.origin_x + 17.0f) * f,
                                              g.origin_y * f, (g.origin_y + 17.0f) * f,
                                              g.origin_z * f, (g.origin_z + 17.0f) * f);
      some += b.has_value();
      benchmark::DoNotOptimize(b);
    }
  }
  state.SetItemsProcessed(state.iterations() * std::size(kChunks));
  state.counters["bounded"] =
      static_cast<double>(some) / static_cast<double>(state.iterations() * std::size(kChunks));
}
BENCHMARK(BM_Simplex3dBounds)->Arg(1)->Arg(4)->Arg(5)->Unit(benchmark::kMicrosecond);

const bool kRegistered = [] {
  for (const auto variant : noise::kernel_variants()) {
    const std::string name(variant);
    benchmark::RegisterBenchmark(("BM_NoiseFill3dPair/" + name).c_str(), BM_NoiseFill3dPair, name)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_NoiseFill3d/" + name).c_str(), BM_NoiseFill3d, name)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

}  // namespace bench_noise
