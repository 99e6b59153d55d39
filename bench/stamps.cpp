// The plan stamping queue's pump: write units handed to the edit queue per second for a
// plan of whole blocks, a plan of two-material blocks (single-cell seeds) and a schematic
// of partial blocks (merges); and the capture of a full 64³ box out of resident terrain.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_world.h"
#include "server/lease/lease.h"
#include "server/plans/shared.h"
#include "server/plans/stamps.h"
#include "server/world/world.h"

namespace bench_stamps {

namespace {

using namespace orrvik_core;
using orrvik_server::plans::EditQueue;
using orrvik_server::plans::Names;
using orrvik_server::plans::Source;
using orrvik_server::plans::Stamps;

/// Takes every write and counts it, as the endpoint's queue does while the tick drains it.
class CountingEdits final : public EditQueue {
 public:
  bool queue_seed(std::string_view, const proto::Edit&) override {
    ++taken;
    return true;
  }
  bool queue_merge(std::string_view, BlockPos, MaterialId, std::uint32_t) override {
    ++taken;
    return true;
  }
  std::optional<std::uint32_t> whole_shape(MaterialId) const override { return std::nullopt; }
  std::uint64_t taken = 0;
};

std::shared_ptr<const Names> stamp_names() {
  return std::make_shared<const Names>(
      Names::Index{{"engine:air", 0}, {"engine:unknown", 1}, {"b:stone", 2}, {"b:dirt", 3}});
}

/// A 64 × 64 × 16 plan (65,536 entries): whole stone, or per block stone in 13 cells and
/// dirt in the other 14 (two entries, the second written cell by cell).
plan::Plan stamp_plan(bool two_materials) {
  plan::Plan plan;
  plan.size = {64, 64, two_materials ? std::uint16_t{8} : std::uint16_t{16}};
  constexpr std::uint32_t kStoneCells = (1u << 13) - 1;
  for (std::uint16_t z = 0; z < plan.size[2]; ++z) {
    for (std::uint16_t y = 0; y < 64; ++y) {
      for (std::uint16_t x = 0; x < 64; ++x) {
        const bool ok = two_materials ? plan.set(x, y, z, "b:stone", kStoneCells) &&
                                            plan.set(x, y, z, "b:dirt", kAllCells & ~kStoneCells)
                                      : plan.set(x, y, z, "b:stone", kAllCells).has_value();
        if (!ok) std::abort();
      }
    }
  }
  return plan;
}

/// One pump call a tick, a new stamp queued whenever the last one is done.
void pump_loop(benchmark::State& state, const Source& source) {
  Stamps stamps(stamp_names());
  CountingEdits edits;
  std::uint64_t units = 0;
  for (auto _ : state) {
    if (stamps.waiting() == 0) {
      state.PauseTiming();
      if (!stamps.enqueue("overworld", {0, 64, 0}, source)) std::abort();
      state.ResumeTiming();
    }
    units += stamps.pump(edits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(units));
  state.counters["writes"] =
      benchmark::Counter(static_cast<double>(edits.taken), benchmark::Counter::kIsRate);
}

void BM_PumpWholeBlocks(benchmark::State& state) {
  pump_loop(state, Source{Source::Plan{stamp_plan(false), {}}});
}
BENCHMARK(BM_PumpWholeBlocks);

void BM_PumpTwoMaterialBlocks(benchmark::State& state) {
  pump_loop(state, Source{Source::Plan{stamp_plan(true), {}}});
}
BENCHMARK(BM_PumpTwoMaterialBlocks);

void BM_PumpSchematicMerges(benchmark::State& state) {
  std::vector<detgen::StampBlock> blocks;
  for (std::int32_t i = 0; i < 4096; ++i)
    blocks.push_back({i % 16, i / 256, i / 16 % 16, 2, 0x1FF});
  pump_loop(state, Source{Source::Schematic{std::move(blocks)}});
}
BENCHMARK(BM_PumpSchematicMerges);

/// A sparse chunk: every fifth block one of the materials 2 to 9, every 50th of those a
/// partial block, the rest air: about 52,000 entries in a 64³ box, under the entry limit.
Chunk sparse_chunk(ChunkPos pos) {
  Chunk chunk = Chunk::filled(pos, 0);
  for (std::uint32_t i = 0; i < kChunkBlocks; i += 5) {
    const auto material = static_cast<MaterialId>(2 + i / 5 % 8);
    if (i % 250 == 0) {
      chunk.set_block_local(BlockPos::from_local_index(i), BlockValue::Partial{material, 0x1FF});
    } else {
      chunk.set_block_local(BlockPos::from_local_index(i), BlockValue::Full{material});
    }
  }
  return chunk;
}

/// A full 64³ capture: 262,144 blocks read under the lease's lock.
void BM_Capture64(benchmark::State& state) {
  orrvik_bench::BenchWorld files;
  auto opened = orrvik_server::world::World::open(files.open(), 1);
  if (!opened) std::abort();
  for (std::int32_t x = 0; x < 4; ++x) {
    for (std::int32_t y = 0; y < 4; ++y) {
      for (std::int32_t z = 0; z < 4; ++z) {
        const ChunkPos pos{x, y, z};
        if (!opened->adopt_generated("overworld", pos, sparse_chunk(pos), {})) std::abort();
      }
    }
  }
  orrvik_server::lease::Lease lease;
  lease.lend(std::move(*opened));
  Names::Index index;
  for (int i = 0; i < 8; ++i) index.emplace("bench:m" + std::to_string(i), 2 + i);
  orrvik_server::plans::Shared plans(
      lease.lent_world, std::make_shared<Stamps>(std::make_shared<const Names>(std::move(index))));
  std::size_t entries = 0;
  for (auto _ : state) {
    auto plan = plans.capture("overworld", {0, 0, 0}, {63, 63, 63});
    if (!plan) std::abort();
    entries = plan->entries.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetItemsProcessed(state.iterations() * 64 * 64 * 64);
  auto back = lease.reclaim();
  (void)back;
}
BENCHMARK(BM_Capture64)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_stamps
