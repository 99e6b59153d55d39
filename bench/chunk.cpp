// Chunk reads and writes on three typical chunks (uniform, terrain-like with 8 contents,
// mixed-heavy), and the stored-form round trip.
#include <benchmark/benchmark.h>

#include <random>

#include "core/world/chunk.h"

namespace bench_chunk {

namespace {

using namespace orrvik_core;

// Shared by every chunk here: `make` fills at it, BM_GetSubnode offsets its local positions by it,
// and BM_FromParts rebuilds at it.
constexpr ChunkPos kPos{3, -2, 7};

// The values travel as integer benchmark arguments and are cast back, so their order must match
// the "uniform/terrain/mixed" label.
enum Kind { kUniform, kTerrain, kMixedHeavy };

// The fixed seed gives the same rows on each call. BM_SetBlockLocal relies on this: it calls
// `values_of` once through `make` and once for its writes, and both lists must agree.
std::vector<CellMaterials> mixed_rows(std::size_t n) {
  std::mt19937 rng(99);
  std::vector<CellMaterials> rows(n);
  for (auto& row : rows) {
    for (auto& m : row) m = static_cast<MaterialId>(rng() % 4 == 0 ? 0 : 2 + rng() % 30);
    // 40 and 41 lie outside the drawn ids (0 and 2 to 31), so each row holds at least two
    // materials.
    row[0] = 40;
    row[1] = 41;
  }
  return rows;
}

/// The values the chunk of `kind` holds; writing any of them leaves the palette as it is.
std::vector<BlockValue> values_of(Kind kind) {
  switch (kind) {
    case kUniform:
      return {BlockValue::Full{1}};
    case kTerrain:
      return {BlockValue::Full{0},
              BlockValue::Full{1},
              BlockValue::Full{2},
              BlockValue::Full{3},
              BlockValue::Full{4},
              BlockValue::Full{5},
              BlockValue::Partial{6, 0x1C0E07},
              BlockValue::Partial{7, 0x1FF}};
    case kMixedHeavy: {
      std::vector<BlockValue> values{BlockValue::Full{0}, BlockValue::Full{1},
                                     BlockValue::Partial{6, 0x1FF}};
      for (const auto& row : mixed_rows(300)) values.push_back(BlockValue::Mixed{row});
      return values;
    }
  }
  // Reached only by a kind without a case. `make` takes a remainder by the list's size, so a new
  // kind needs at least one value.
  return {};
}

Chunk make(Kind kind) {
  Chunk chunk = Chunk::filled(kPos, 1);
  const auto values = values_of(kind);
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    // The product wraps at 32 bits and scatters the values without a generator. For terrain's 8
    // values, i = 1 gives 2654435761 >> 7 = 20737779, and the remainder 3 picks `Full{3}`.
    chunk.set_block_local(BlockPos::from_local_index(i),
                          values[(i * 2654435761u >> 7) % values.size()]);
  }
  return chunk;
}

std::vector<BlockPos> positions() {
  std::mt19937 rng(5);
  // The size must stay a power of two, since the loops wrap their index with `size() - 1` as a
  // mask.
  std::vector<BlockPos> out(1 << 14);
  for (auto& p : out) p = BlockPos::from_local_index(rng() % kChunkBlocks);
  return out;
}

void BM_GetBlockLocal(benchmark::State& state) {
  const Chunk chunk = make(static_cast<Kind>(state.range(0)));
  const auto at = positions();
  std::size_t n = 0;
  for (auto _ : state) {
    const BlockView view = chunk.get_block_local(at[n++ & (at.size() - 1)]);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_GetBlockLocal)
    ->ArgName("uniform/terrain/mixed")
    ->Arg(kUniform)
    ->Arg(kTerrain)
    ->Arg(kMixedHeavy);

void BM_GetSubnode(benchmark::State& state) {
  const Chunk chunk = make(static_cast<Kind>(state.range(0)));
  const auto at = positions();
  std::size_t n = 0;
  for (auto _ : state) {
    const BlockPos p = kPos.block_at(at[n & (at.size() - 1)]);
    // 27 and 16,384 share no factor, so each listed position meets all 27 cells before the pairs
    // repeat.
    benchmark::DoNotOptimize(chunk.get_subnode(p.cell(static_cast<std::uint32_t>(n % 27))));
    ++n;
  }
}
BENCHMARK(BM_GetSubnode)
    ->ArgName("uniform/terrain/mixed")
    ->Arg(kUniform)
    ->Arg(kTerrain)
    ->Arg(kMixedHeavy);

/// Writes of contents the chunk already holds: counts move, the palette does not.
void BM_SetBlockLocal(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  Chunk chunk = make(kind);
  auto values = values_of(kind);
  if (kind == kMixedHeavy && state.range(1) == 0) values.resize(3);  // whole and partial only
  const auto at = positions();
  std::size_t n = 0;
  for (auto _ : state) {
    // Terrain's 8 values divide the 16,384 positions evenly, so a list slot gets the same value on
    // each pass; with 3 or 303 values it changes.
    chunk.set_block_local(at[n & (at.size() - 1)], values[n % values.size()]);
    ++n;
  }
}
BENCHMARK(BM_SetBlockLocal)
    ->ArgNames({"uniform/terrain/mixed", "mixed_values"})
    ->Args({kUniform, 0})
    ->Args({kTerrain, 0})
    ->Args({kMixedHeavy, 0})
    ->Args({kMixedHeavy, 1});

void BM_ToParts(benchmark::State& state) {
  const Chunk chunk = make(static_cast<Kind>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(chunk.to_parts());
}
BENCHMARK(BM_ToParts)
    ->ArgName("uniform/terrain/mixed")
    ->Arg(kUniform)
    ->Arg(kTerrain)
    ->Arg(kMixedHeavy);

void BM_FromParts(benchmark::State& state) {
  // Built once outside the loop, so only the rebuilding is timed.
  const ChunkParts parts = make(static_cast<Kind>(state.range(0))).to_parts();
  for (auto _ : state) benchmark::DoNotOptimize(Chunk::from_parts(kPos, parts));
}
BENCHMARK(BM_FromParts)
    ->ArgName("uniform/terrain/mixed")
    ->Arg(kUniform)
    ->Arg(kTerrain)
    ->Arg(kMixedHeavy);

}  // namespace

}  // namespace bench_chunk
