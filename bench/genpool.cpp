// The generation worker pool: chunks per second for a 20 x 20 x 20 chunk region around the
// surface with the reference terrain mod, on 1 and on 8 workers, side by side, with the
// resident memory each worker and its VM add.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "server/worldgen/pool.h"
#include "tests/server/support/worker_setup.h"

namespace {

using namespace orrvik_server;
using worldgen::Clock;

constexpr std::int32_t kSide = 20;

/// The process's resident set, bytes.
double rss_bytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

/// The region: x and z from -10 to 9, y from -6 to 13 (blocks -96 to 223; the surface
/// lies near 64 and the sea at 60). The smoke run takes its 2 × 2 × 2 chunks at the surface.
std::vector<orrvik_core::ChunkPos> region() {
  std::vector<orrvik_core::ChunkPos> out;
  if (orrvik_bench::smoke()) {
    for (std::int32_t y = 3; y < 5; ++y)
      for (std::int32_t z = -1; z < 1; ++z)
        for (std::int32_t x = -1; x < 1; ++x) out.push_back({x, y, z});
    return out;
  }
  for (std::int32_t y = -6; y < kSide - 6; ++y)
    for (std::int32_t z = -10; z < kSide - 10; ++z)
      for (std::int32_t x = -10; x < kSide - 10; ++x) out.push_back({x, y, z});
  return out;
}

void BM_PoolRegion(benchmark::State& state) {
  const auto workers = static_cast<std::uint64_t>(state.range(0));
  const auto mods = testing::kGenMods;
  const std::vector<std::string> selected{"terrain"};
  auto tick = testing::tick_vm(mods, selected);
  const worldgen::WorkerSpec spec = testing::worker_spec(*tick, mods, selected);
  const std::size_t tick_vm_bytes = tick->vm().memory_used();

  const double before = rss_bytes();
  auto started = worldgen::Pool::start(spec, workers);
  if (!started) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  worldgen::Pool pool = std::move(*started);
  const double per_worker = (rss_bytes() - before) / static_cast<double>(workers);

  const auto wanted = region();
  std::uint64_t seed = 1;
  for (auto _ : state) {
    std::size_t next = 0;
    std::size_t got = 0;
    while (got < wanted.size()) {
      while (next < wanted.size() && pool.submit("overworld", wanted[next], seed)) ++next;
      const auto done = pool.finished();
      got += done.size();
      benchmark::DoNotOptimize(done.data());
      if (done.empty()) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ++seed;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(wanted.size()));
  state.counters["chunks_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(wanted.size()),
      benchmark::Counter::kIsRate);
  state.counters["rss_per_worker_MiB"] = per_worker / (1024.0 * 1024.0);
  state.counters["vm_heap_MiB"] = static_cast<double>(tick_vm_bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PoolRegion)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(orrvik_bench::smoke_sized(2.0, 0.001));

}  // namespace
