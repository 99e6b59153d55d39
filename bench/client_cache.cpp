// The client's content cache and settings file: reading items of 1 KiB, 1 MiB and 16 MiB
// (each read hashes the whole file), asking which of a 1,000-hash table is missing, and
// loading the default `client.toml`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/cache.h"
#include "client/config/config.h"

namespace bench_client_cache {

namespace {

namespace fs = std::filesystem;
using client::cache::ContentCache;
using client::cache::ContentHash;
using orrvik_core::content::hash_bytes;

/// A folder of its own for one benchmark, removed afterwards.
struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("orrvik_bench_client_" + std::to_string(::getpid()));
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>((i + seed) * 2654435761u >> 24);
  return out;
}

void BM_CacheGet(benchmark::State& state) {
  BenchDir dir;
  const auto cache = ContentCache::open(dir.path / "content").value();
  const auto bytes = pattern(static_cast<std::size_t>(state.range(0)), 1);
  const ContentHash hash = hash_bytes(bytes);
  if (!cache.put(hash, bytes)) state.SkipWithError("put");
  for (auto _ : state) {
    auto got = cache.get(hash);
    if (!got) state.SkipWithError("get");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CacheGet)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

// A server's table of 1,000 assets of 4 KiB, all stored but the last 100.
void BM_CacheMissing1000(benchmark::State& state) {
  constexpr std::size_t kItems = 1000;
  constexpr std::size_t kStored = 900;
  constexpr std::size_t kItemBytes = 4096;
  BenchDir dir;
  const auto cache = ContentCache::open(dir.path / "content").value();
  std::vector<ContentHash> table;
  for (std::size_t i = 0; i < kItems; ++i) {
    const auto bytes = pattern(kItemBytes, static_cast<std::uint32_t>(i));
    table.push_back(hash_bytes(bytes));
    if (i < kStored && !cache.put(table.back(), bytes)) state.SkipWithError("put");
  }
  for (auto _ : state) {
    auto missing = cache.missing(table);
    if (missing.size() != kItems - kStored) state.SkipWithError("missing");
    benchmark::DoNotOptimize(missing);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStored * kItemBytes));
}
BENCHMARK(BM_CacheMissing1000)->Unit(benchmark::kMillisecond);

void BM_ConfigLoadDefault(benchmark::State& state) {
  BenchDir dir;
  const fs::path path = dir.path / "client.toml";
  if (!client::config::Config{}.save(path)) state.SkipWithError("save");
  for (auto _ : state) {
    auto config = client::config::Config::load(path);
    if (!config) state.SkipWithError("load");
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ConfigLoadDefault)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_client_cache
