// The resident world: one batched save with 1,000 chunks waiting against the tick's 8 ms
// allowance, draining such a backlog, and chunk lookup among 100,000 resident chunks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_world.h"
#include "server/world/world.h"

namespace bench_world {

namespace {

using namespace orrvik_core;
using orrvik_server::world::Generator;
using orrvik_server::world::World;

constexpr auto kAllowance = std::chrono::milliseconds(8);
constexpr int kBacklog = 1000;

World open_world(orrvik_bench::BenchWorld& files) {
  auto world = World::open(files.open(), 7);
  if (!world) std::abort();
  return std::move(*world);
}

/// Marks `kBacklog` terrain chunks dirty, spread over `domains` domains.
void make_backlog(World& world, int domains) {
  const Chunk terrain = orrvik_bench::terrain_chunk({});
  for (int i = 0; i < kBacklog; ++i) {
    const ChunkPos pos{i / 64, 0, i % 64};
    auto& space = world.space_of("domain" + std::to_string(i % domains));
    auto [at, fresh] = space.chunks.insert_or_assign(pos, terrain);
    (void)at;
    (void)fresh;
    space.dirty.push_back(pos);
  }
}

// One call of the save phase with a 1,000-chunk backlog: a batch of 32 per domain until
// the allowance is spent. "saved" is the chunks one call writes.
void BM_SaveDirtyWithin(benchmark::State& state) {
  orrvik_bench::BenchWorld files;
  World world = open_world(files);
  const int domains = static_cast<int>(state.range(0));
  std::uint64_t saved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& domain : world.resident_domains()) world.space_of(domain).dirty.clear();
    make_backlog(world, domains);
    state.ResumeTiming();
    saved += world.save_dirty_within(kAllowance).saved;
  }
  state.counters["saved"] =
      benchmark::Counter(static_cast<double>(saved) / static_cast<double>(state.iterations()));
  state.counters["allowance_ms"] = 8;
}
BENCHMARK(BM_SaveDirtyWithin)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);

// Draining the whole backlog call by call, as consecutive ticks do.
void BM_SaveBacklog(benchmark::State& state) {
  orrvik_bench::BenchWorld files;
  World world = open_world(files);
  for (auto _ : state) {
    state.PauseTiming();
    make_backlog(world, 4);
    state.ResumeTiming();
    while (world.save_dirty_within(kAllowance).left > 0) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_SaveBacklog)->Unit(benchmark::kMillisecond);

// Lookup of resident chunks by position among 1,000 or 100,000 in one domain (10 or 100 chunks a
// side): through `World::chunk` as the tick asks, in a shuffled order that defeats the caches.
void BM_ResidentLookup(benchmark::State& state) {
  orrvik_bench::BenchWorld files;
  World world = open_world(files);
  auto& space = world.space_of("overworld");
  std::vector<ChunkPos> positions;
  const int side = static_cast<int>(state.range(0));
  for (int x = 0; x < side; ++x) {
    for (int y = -5; y < 5; ++y) {
      for (int z = 0; z < side; ++z) {
        positions.push_back({x - 50, y, z - 50});
        space.chunks.emplace(positions.back(), Chunk::filled(positions.back(), 2));
      }
    }
  }
  std::shuffle(positions.begin(), positions.end(), std::mt19937(3));
  Generator source;
  std::size_t i = 0;
  for (auto _ : state) {
    auto chunk = world.chunk("overworld", positions[i], source);
    benchmark::DoNotOptimize(chunk);
    i = i + 1 == positions.size() ? 0 : i + 1;
  }
  state.counters["resident"] = static_cast<double>(space.chunks.size());
}
BENCHMARK(BM_ResidentLookup)->Arg(10)->Arg(100);

}  // namespace

}  // namespace bench_world
