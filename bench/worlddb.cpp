// The world database: the chunk blob codec next to plain zstd on the same payload bytes (and
// a chunk encoded again through the cache of recent blobs), chunk row saves and loads,
// summary writes on a large table, and reopening a large world.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "bench/bench_world.h"
#include "bench/smoke.h"
#include "core/base/codec.h"
#include "core/base/frame.h"
#include "core/persist/codec.h"
#include "core/persist/schema.h"
#include "core/persist/world_db.h"
#include "core/world/chunk.h"

namespace bench_worlddb {

namespace {

using namespace orrvik_core;
using namespace orrvik_core::persist;

constexpr ChunkPos kPos{3, -2, 7};
constexpr std::string_view kDomain = "overworld";

/// The terrain-like chunk of `bench_world.h` at the benchmarks' position.
Chunk terrain_chunk(std::uint32_t mixed_per_mille = 5) {
  return orrvik_bench::terrain_chunk(kPos, mixed_per_mille);
}

/// The chunks the codec is measured on: a chunk of one material (about half of a terrain
/// region, all of its air and deep rock), terrain, and heavily cut terrain.
enum ChunkKind : std::int64_t { kUniform, kTerrain, kCut };

Chunk chunk_of(std::int64_t kind) {
  switch (kind) {
    case kUniform:
      return Chunk::filled(kPos, 2);
    case kTerrain:
      return terrain_chunk(5);
    default:
      return terrain_chunk(50);
  }
}

/// The codec's benchmarks over the three chunk kinds.
void chunk_kinds(benchmark::internal::Benchmark* b) {
  b->ArgName("uniform/terrain/cut")->Arg(kUniform)->Arg(kTerrain)->Arg(kCut);
}

/// The chunk's payload in one zstd frame, compressed by plain zstd at the codec's level.
std::vector<std::uint8_t> plain_frame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(payload.size()));
  frame.resize(
      ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(), kZstdLevel));
  return frame;
}

using orrvik_bench::BenchWorld;

// --- codec against plain zstd on the same bytes ---

void BM_EncodeChunk(benchmark::State& state) {
  const Chunk chunk = chunk_of(state.range(0));
  const MaterialMap map = MaterialMap::identity();
  for (auto _ : state) benchmark::DoNotOptimize(codec::encode_chunk(chunk, map));
}
BENCHMARK(BM_EncodeChunk)->Apply(chunk_kinds);

// The same chunk encoded again, as when it is sent to one player after another: the blob
// comes from the cache of recent blobs.
void BM_EncodeChunkAgain(benchmark::State& state) {
  const Chunk chunk = chunk_of(state.range(0));
  const MaterialMap map = MaterialMap::identity();
  codec::FrameCache frames;
  for (auto _ : state) benchmark::DoNotOptimize(codec::encode_chunk(chunk, map, nullptr, frames));
}
BENCHMARK(BM_EncodeChunkAgain)->Apply(chunk_kinds);

// A context made for every call, as ZSTD_compress does.
void BM_PlainZstdCompress(benchmark::State& state) {
  const auto payload = proto::encode_to_vec(chunk_of(state.range(0)).to_parts());
  std::vector<std::uint8_t> out(ZSTD_compressBound(payload.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), kZstdLevel));
  }
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_PlainZstdCompress)->Apply(chunk_kinds);

// One context for every call.
void BM_PlainZstdCompressReused(benchmark::State& state) {
  const auto payload = proto::encode_to_vec(chunk_of(state.range(0)).to_parts());
  std::vector<std::uint8_t> out(ZSTD_compressBound(payload.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZSTD_compressCCtx(cctx, out.data(), out.size(), payload.data(),
                                               payload.size(), kZstdLevel));
  }
  ZSTD_freeCCtx(cctx);
}
BENCHMARK(BM_PlainZstdCompressReused)->Apply(chunk_kinds);

void BM_DecodeChunk(benchmark::State& state) {
  const MaterialMap map = MaterialMap::identity();
  const auto blob = *codec::encode_chunk(chunk_of(state.range(0)), map);
  for (auto _ : state) benchmark::DoNotOptimize(codec::decode_chunk(kPos, blob, map, {}));
  state.counters["blob_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_DecodeChunk)->Apply(chunk_kinds);

void BM_DecodeChunkTranslated(benchmark::State& state) {
  BenchWorld world;
  WorldDb db = world.open();
  const auto blob = *db.encode(kDomain, kPos, terrain_chunk());
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec::decode_chunk(kPos, blob, db.materials(), {}));
  }
}
BENCHMARK(BM_DecodeChunkTranslated);

// A context made for every call, as ZSTD_decompress does.
void BM_PlainZstdDecompress(benchmark::State& state) {
  const auto payload = proto::encode_to_vec(chunk_of(state.range(0)).to_parts());
  const auto frame = plain_frame(payload);
  std::vector<std::uint8_t> out(payload.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()));
  }
}
BENCHMARK(BM_PlainZstdDecompress)->Apply(chunk_kinds);

// One context for every call, into a new buffer as the codec's: what `decode_chunk` is
// held against.
void BM_PlainZstdDecompressReused(benchmark::State& state) {
  const auto payload = proto::encode_to_vec(chunk_of(state.range(0)).to_parts());
  const auto frame = plain_frame(payload);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto _ : state) {
    std::vector<std::uint8_t> out(payload.size());
    benchmark::DoNotOptimize(
        ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size()));
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDCtx(dctx);
}
BENCHMARK(BM_PlainZstdDecompressReused)->Apply(chunk_kinds);

// `decode_chunk` against plain zstd with a reused context, in blocks of 100 of each taken
// by turns: the ratio of each pair of blocks, median over the pairs, is the figure held to
// its goal. Taken side by side, the two see the same load on a busy machine, where timing
// each in a run of its own lets the load between the runs move the ratio.
void BM_DecodeChunkAgainstPlain(benchmark::State& state) {
  const MaterialMap map = MaterialMap::identity();
  const Chunk chunk = chunk_of(state.range(0));
  const auto blob = *codec::encode_chunk(chunk, map);
  const auto payload = proto::encode_to_vec(chunk.to_parts());
  const auto frame = plain_frame(payload);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  constexpr int kBlock = 100;
  const int pairs = orrvik_bench::smoke_sized(200, 1);
  std::vector<double> ratios;
  std::vector<double> ours;
  std::vector<double> plain;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    for (int pair = 0; pair < pairs; ++pair) {
      const auto start = Clock::now();
      for (int i = 0; i < kBlock; ++i) {
        benchmark::DoNotOptimize(codec::decode_chunk(kPos, blob, map, {}));
      }
      const auto middle = Clock::now();
      for (int i = 0; i < kBlock; ++i) {
        // Into a new buffer as BM_PlainZstdDecompressReused.
        std::vector<std::uint8_t> out(payload.size());
        benchmark::DoNotOptimize(
            ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size()));
        benchmark::DoNotOptimize(out.data());
      }
      const auto end = Clock::now();
      ours.push_back(std::chrono::duration<double, std::nano>(middle - start).count() / kBlock);
      plain.push_back(std::chrono::duration<double, std::nano>(end - middle).count() / kBlock);
      ratios.push_back(ours.back() / plain.back());
    }
  }
  ZSTD_freeDCtx(dctx);
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["ratio"] = median(ratios);
  state.counters["decode_ns"] = median(ours);
  state.counters["plain_ns"] = median(plain);
}
BENCHMARK(BM_DecodeChunkAgainstPlain)->Apply(chunk_kinds)->Iterations(1)->Unit(benchmark::kMillisecond);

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

}  // namespace bench_worlddb
