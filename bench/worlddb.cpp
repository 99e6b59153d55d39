// The world database: the chunk blob codec next to plain zstd on the same payload bytes,
// chunk row saves and loads, summary writes on a large table, and reopening a large world.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>

#include "bench/bench_world.h"
#include "core/world/chunk.h"
#include "core/persist/codec.h"
#include "core/base/frame.h"
#include "core/persist/schema.h"
#include "core/persist/world_db.h"
#include "core/base/codec.h"

namespace {

using namespace orrvik_core;
using namespace orrvik_core::persist;

constexpr ChunkPos kPos{3, -2, 7};
constexpr std::string_view kDomain = "overworld";

/// The terrain-like chunk of `bench_world.h` at the benchmarks' position.
Chunk terrain_chunk(std::uint32_t mixed_per_mille = 5) {
  return orrvik_bench::terrain_chunk(kPos, mixed_per_mille);
}

using orrvik_bench::BenchWorld;

// --- codec against plain zstd on the same bytes ---

void BM_EncodeChunk(benchmark::State& state) {
  const Chunk chunk = terrain_chunk(static_cast<std::uint32_t>(state.range(0)));
  const MaterialMap map = MaterialMap::identity();
  for (auto _ : state) benchmark::DoNotOptimize(codec::encode_chunk(chunk, map));
}
BENCHMARK(BM_EncodeChunk)->Arg(5)->Arg(50);

void BM_PlainZstdCompress(benchmark::State& state) {
  const auto payload =
      proto::encode_to_vec(terrain_chunk(static_cast<std::uint32_t>(state.range(0))).to_parts());
  std::vector<std::uint8_t> out(ZSTD_compressBound(payload.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), kZstdLevel));
  }
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_PlainZstdCompress)->Arg(5)->Arg(50);

void BM_DecodeChunk(benchmark::State& state) {
  const MaterialMap map = MaterialMap::identity();
  const auto blob =
      *codec::encode_chunk(terrain_chunk(static_cast<std::uint32_t>(state.range(0))), map);
  for (auto _ : state) benchmark::DoNotOptimize(codec::decode_chunk(kPos, blob, map, {}));
  state.counters["blob_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_DecodeChunk)->Arg(5)->Arg(50);

void BM_DecodeChunkTranslated(benchmark::State& state) {
  BenchWorld world;
  WorldDb db = world.open();
  const auto blob = *db.encode(kDomain, kPos, terrain_chunk());
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec::decode_chunk(kPos, blob, db.materials(), {}));
  }
}
BENCHMARK(BM_DecodeChunkTranslated);

void BM_PlainZstdDecompress(benchmark::State& state) {
  const auto payload =
      proto::encode_to_vec(terrain_chunk(static_cast<std::uint32_t>(state.range(0))).to_parts());
  std::vector<std::uint8_t> frame(ZSTD_compressBound(payload.size()));
  frame.resize(
      ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(), kZstdLevel));
  std::vector<std::uint8_t> out(payload.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()));
  }
}
BENCHMARK(BM_PlainZstdDecompress)->Arg(5)->Arg(50);

// --- chunk rows ---

void BM_SaveChunks(benchmark::State& state) {
  BenchWorld world;
  WorldDb db = world.open();
  const auto count = static_cast<int>(state.range(0));
  const Chunk chunk = terrain_chunk();
  std::vector<ChunkBlob> blobs;
  for (int i = 0; i < count; ++i) {
    const ChunkPos pos{i % 16, i / 16, 0};
    blobs.push_back({pos, *db.encode(kDomain, pos, chunk)});
  }
  for (auto _ : state) {
    if (!db.save_chunk_blobs(kDomain, blobs)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SaveChunks)->Arg(1)->Arg(256);

void BM_LoadChunk(benchmark::State& state) {
  BenchWorld world;
  WorldDb db = world.open();
  const ChunkBlob blob{kPos, *db.encode(kDomain, kPos, terrain_chunk())};
  if (!db.save_chunk_blobs(kDomain, std::span(&blob, 1))) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(db.load_chunk_in(kDomain, kPos));
}
BENCHMARK(BM_LoadChunk);

// --- summaries on a table of 100,000 rows ---

/// Fills `chunk_summaries` with 100,000 rows (20,000 chunks, levels 1 to 5).
void fill_summaries(WorldDb& db) {
  auto& conn = db.connection();
  if (!conn.execute_batch(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
          "INSERT INTO chunk_summaries (domain, level, x, y, z, data) "
          "SELECT 'overworld', 1 + i % 5, (i / 5) % 100, 1000 + (i / 500), 0, zeroblob(64) "
          "FROM n")) {
    std::abort();
  }
}

void BM_SummarySaveForget(benchmark::State& state) {
  BenchWorld world;
  {
    WorldDb db = world.open();
    fill_summaries(db);
  }
  WorldDb db = world.open();
  const std::vector<SummaryRow> rows{{1, std::vector<std::uint8_t>(64, 1)},
                                     {2, std::vector<std::uint8_t>(64, 2)},
                                     {3, std::vector<std::uint8_t>(64, 3)}};
  for (auto _ : state) {
    if (!db.save_summaries(kDomain, kPos, rows)) std::abort();
    if (!db.forget_summaries(kDomain, kPos)) std::abort();
  }
  state.counters["summary_rows"] = static_cast<double>(db.summary_rows());
}
BENCHMARK(BM_SummarySaveForget);

// --- reopening a world of 100,000 chunks ---

void BM_ReopenLargeWorld(benchmark::State& state) {
  BenchWorld world;
  {
    WorldDb db = world.open();
    const ChunkBlob blob{kPos, *db.encode(kDomain, kPos, terrain_chunk())};
    auto insert = db.connection().prepare(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
        "INSERT INTO chunks (domain, x, y, z, version, data) "
        "SELECT 'overworld', i % 100, (i / 100) % 100, i / 10000, 1, ?1 FROM n");
    if (!insert || !insert->bind_blob(1, blob.blob) || !insert->execute()) std::abort();
    fill_summaries(db);
    if (!schema::checkpoint_passive(db.connection())) std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(world.open());
}
BENCHMARK(BM_ReopenLargeWorld)->Unit(benchmark::kMillisecond);

}  // namespace
