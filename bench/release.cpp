// The update manifest and archive checks: reading and validating a manifest of the full
// 64 KiB, and BLAKE3 over an archive of 1 GiB held in memory (GB/s).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/smoke.h"
#include "core/release/manifest.h"

namespace bench_release {

namespace {

using namespace orrvik_core::release;

/// A valid manifest of exactly `kMaxManifestBytes`: 16 artifacts of 4 addresses each, and
/// release notes filling the rest.
std::string full_manifest() {
  const std::string hash(64, 'a');
  std::string artifacts;
  for (int i = 0; i < 16; ++i) {
    artifacts += fmt::format(
        R"({}{{"target": "target-{}", "name": "client-{}.tar.zst", "size": {}, "hash": "{}", "urls": ["https://a.example/{}", "https://b.example/{}", "https://c.example/{}", "https://d.example/{}"]}})",
        i ? ", " : "", i, i, 1000000 + i, hash, i, i, i, i);
  }
  const auto with_notes = [&](std::size_t notes) {
    return fmt::format(
        R"({{"schema": 1, "channel": "stable", "version": "0.5.0", "commit": "c0ffee", "released": "2026-12-15", "protocol": 90, "key": "{}", "next_key": "{}", "notes": "{}", "artifacts": [{}]}})",
        hash, hash, std::string(notes, 'n'), artifacts);
  };
  return with_notes(kMaxManifestBytes - with_notes(0).size());
}

void BM_ManifestParse64KiB(benchmark::State& state) {
  const std::string text = full_manifest();
  if (text.size() != kMaxManifestBytes || !Manifest::parse(text)) state.SkipWithError("manifest");
  for (auto _ : state) {
    auto manifest = Manifest::parse(text);
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ManifestParse64KiB)->Unit(benchmark::kMicrosecond);

void BM_Blake3OneGiB(benchmark::State& state) {
  const std::size_t size = orrvik_bench::smoke_sized<std::size_t>(std::size_t{1} << 30, 1 << 20);
  std::vector<std::uint8_t> archive(size);
  for (std::size_t i = 0; i < size; ++i) archive[i] = static_cast<std::uint8_t>(i * 31 >> 3);
  for (auto _ : state) {
    auto hash = blake3_hex(archive);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Blake3OneGiB)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_release
