// The 3D noise fills alone, per instruction-set variant: the corner grids a chunk's density
// evaluates (18 samples a side, from one block below the chunk's origin) under fractal
// parameters like a terrain's, paired as the density evaluates two noises of one shape and
// single. Far steadier than the whole generation pool, so a kernel change shows here first.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/detgen/noise.h"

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
