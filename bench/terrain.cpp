// `generate_chunk` with the reference terrain mod on one thread: chunks per second and
// allocations per chunk over a 20 x 20 x 20 chunk region around the surface, and single
// chunks of each kind (sky, surface, sea, underground) for profiling. With
// ORRVIK_REGION_HASH set, the region's run first prints one hash of every chunk it makes
// (stored bytes and fluid words), so a change to the kernel can be checked against the
// chunks the code before it made, the whole region and not only the pinned ones.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/counting_new.h"
#include "bench/fill_tally.h"
#include "bench/smoke.h"
#include "tests/core/support/reference_terrain.h"
#include "tests/core/support/terrain.h"

namespace bench_terrain {

namespace {

using orrvik_core::ChunkPos;

constexpr std::uint64_t kSeed = 20261214;

/// x and z from -10 to 9, y from -6 to 13 (world y -96 to 223; the land lies between
/// about 20 and 110, the sea at 62). The smoke run takes a column of four at the surface.
std::vector<ChunkPos> region() {
  std::vector<ChunkPos> out;
  if (orrvik_bench::smoke()) {
    for (std::int32_t y = 2; y < 6; ++y) out.push_back({0, y, 0});
    return out;
  }
  for (std::int32_t y = -6; y < 14; ++y)
    for (std::int32_t z = -10; z < 10; ++z)
      for (std::int32_t x = -10; x < 10; ++x) out.push_back({x, y, z});
  return out;
}

void generate(orrvik_core::script::LuaVm& vm, ChunkPos pos) {
  auto made = vm.generate_chunk("overworld", kSeed, pos, 0);
  if (!made) std::abort();
  benchmark::DoNotOptimize(made);
}

/// FNV-1a 64 over the bytes of every chunk of `chunks`, in order.
std::uint64_t region_hash(orrvik_core::script::LuaVm& vm, const std::vector<ChunkPos>& chunks) {
  std::vector<std::uint8_t> all;
  for (const ChunkPos& pos : chunks) {
    auto made = vm.generate_chunk("overworld", kSeed, pos, 0);
    if (!made) std::abort();
    const auto bytes = orrvik_core::testing::chunk_bytes(made->chunk, made->fluid);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  return orrvik_core::testing::fnv1a(all);
}

void BM_TerrainRegion(benchmark::State& state) {
  auto vm = orrvik_core::testing::reference_terrain_vm();
  const auto chunks = region();
  if (std::getenv("ORRVIK_REGION_HASH") != nullptr) {
    std::fprintf(stderr, "region hash %016llx over %zu chunks\n",
                 static_cast<unsigned long long>(region_hash(*vm, chunks)), chunks.size());
  }
  std::uint64_t allocations = 0;
  const orrvik_bench::FillTally tally;
  for (auto _ : state) {
    const auto before = orrvik_bench::g_allocations.load();
    for (const ChunkPos& pos : chunks) generate(*vm, pos);
    allocations += orrvik_bench::g_allocations.load() - before;
  }
  const auto made = static_cast<double>(state.iterations() * chunks.size());
  state.counters["chunks/s"] = benchmark::Counter(made, benchmark::Counter::kIsRate);
  state.counters["allocs/chunk"] = static_cast<double>(allocations) / made;
  tally.report(state, made);
  if (!vm->faulted_mods().empty()) state.SkipWithError("a mod faulted");
}
BENCHMARK(BM_TerrainRegion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TerrainChunk(benchmark::State& state, ChunkPos pos) {
  auto vm = orrvik_core::testing::reference_terrain_vm();
  const auto before = orrvik_bench::g_allocations.load();
  for (auto _ : state) generate(*vm, pos);
  state.counters["allocs/chunk"] =
      static_cast<double>(orrvik_bench::g_allocations.load() - before) /
      static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_TerrainChunk, sky, ChunkPos{0, 10, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TerrainChunk, surface, ChunkPos{1, 4, 2})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TerrainChunk, sea, ChunkPos{-6, 3, 7})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TerrainChunk, underground, ChunkPos{2, -3, -4})->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_terrain
