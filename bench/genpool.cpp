// The generation worker pool: chunks per second for a 20 x 20 x 20 chunk region around the
// surface with the fixture terrain mod, on 1 and on 8 workers, side by side, with the
// resident memory each worker and its VM add; and the same region with the reference terrain
// mod of examples/mods, each chunk adopted into a world and lit as it arrives, the way the
// simulation takes a generated chunk in (scripts/compare_generation.py reads this one). With
// ORRVIK_REGION_HASH set, the lit region's first pass prints one hash of every chunk's
// summary chain, in region order, so a change to the summaries' encoding can be checked
// against the bytes the code before it stored.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_light.h"
#include "bench/fill_tally.h"
#include "bench/smoke.h"
#include "server/light/lights.h"
#include "server/world/world.h"
#include "server/worldgen/pool.h"
#include "tests/core/support/terrain.h"
#include "tests/server/support/worker_setup.h"

namespace bench_genpool {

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

/// The processor time the generation workers ran, nanoseconds, from the scheduler's count
/// of each thread named "worldgen-…": unlike the real time, time the machine gave to others
/// is not in it.
double worker_cpu_ns() {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("worldgen-")) continue;
    std::ifstream sched(task.path() / "schedstat");
    double ran = 0;
    if (sched >> ran) total += ran;
  }
  return total;
}

/// The processor time this thread has run, nanoseconds.
double thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

/// 1 and 8 workers, each measured for two seconds of real time (a moment in the smoke run).
void on_1_and_8_workers(benchmark::internal::Benchmark* b) {
  b->Arg(1)
      ->Arg(8)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(orrvik_bench::smoke_sized(2.0, 0.001));
}

/// The chunks-per-second counter of a run that made `region` chunks per iteration.
void count_chunks(benchmark::State& state, std::size_t region) {
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(region),
                         benchmark::Counter::kIsRate);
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
      // Nothing else to do here: wait for a worker rather than look again and again.
      const auto done = pool.finished(std::chrono::milliseconds(1));
      got += done.size();
      benchmark::DoNotOptimize(done.data());
    }
    ++seed;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(wanted.size()));
  count_chunks(state, wanted.size());
  state.counters["rss_per_worker_MiB"] = per_worker / (1024.0 * 1024.0);
  state.counters["vm_heap_MiB"] = static_cast<double>(tick_vm_bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PoolRegion)->Apply(on_1_and_8_workers);

// The reference terrain mod through the pool, each finished chunk adopted into a world and
// lit on this thread as it arrives (the simulation's part of taking a chunk in): chunks
// per second, lighting included.
void BM_PoolRegionLit(benchmark::State& state) {
  const auto workers = static_cast<std::uint64_t>(state.range(0));
  const auto mods = std::filesystem::path(ORRVIK_EXAMPLES) / "mods";
  const std::vector<std::string> selected{"terrain"};
  auto tick = testing::tick_vm(mods, selected);
  const worldgen::WorkerSpec spec = testing::worker_spec(*tick, mods, selected);
  const light::LightTables tables = orrvik_bench::light_tables(*tick);
  auto started = worldgen::Pool::start(spec, workers);
  if (!started) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  worldgen::Pool pool = std::move(*started);
  const auto wanted = region();
  const light::Dry dry;
  std::uint64_t seed = 1;
  // A fresh world per pass, made and dropped outside the timing.
  orrvik_bench::LitWorld lit;
  // The summary chains of the first pass by position, when asked for their hash.
  const bool hash_summaries = std::getenv("ORRVIK_REGION_HASH") != nullptr;
  std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, world::SummaryChain> chains;
  // The workers' time on jobs against the time they had, over the timed passes.
  std::chrono::nanoseconds busy{0};
  std::chrono::nanoseconds span{0};
  const orrvik_bench::FillTally tally;
  double worker_ns = 0;
  double sim_ns = 0;  // this thread's: taking the chunks in and lighting them
  for (auto _ : state) {
    state.PauseTiming();
    lit.renew(tables, seed);
    world::World& world = *lit.world;
    light::Lighting& lighting = *lit.lighting;
    state.ResumeTiming();
    const Clock::time_point started_at = Clock::now();
    const std::chrono::nanoseconds busy_before = pool.busy(started_at);
    const double worker_ns_before = worker_cpu_ns();
    const double sim_ns_before = thread_cpu_ns();
    std::size_t next = 0;
    std::size_t got = 0;
    while (got < wanted.size()) {
      while (next < wanted.size() && pool.submit("overworld", wanted[next], seed)) ++next;
      // Waiting for a worker, not polling, so that this thread's processor time is the
      // taking in and the lighting alone.
      auto done = pool.finished(std::chrono::milliseconds(1));
      got += done.size();
      // The places the finished chunks free go to new jobs before the lighting, so the
      // workers are not left waiting for this thread (the pool holds two jobs a worker).
      while (next < wanted.size() && pool.submit("overworld", wanted[next], seed)) ++next;
      for (auto& d : done) {
        if (hash_summaries && seed == 1) chains[{d.pos.x, d.pos.y, d.pos.z}] = d.summaries;
        if (!world.adopt_generated(d.domain, d.pos, std::move(d.chunk), std::move(d.fluid))) {
          std::abort();
        }
        benchmark::DoNotOptimize(lighting.chunk_loaded_with_fluid(d.domain, world, d.pos, dry));
      }
    }
    const Clock::time_point ended_at = Clock::now();
    busy += pool.busy(ended_at) - busy_before;
    span += ended_at - started_at;
    worker_ns += worker_cpu_ns() - worker_ns_before;
    sim_ns += thread_cpu_ns() - sim_ns_before;
    if (hash_summaries && seed == 1) {
      std::vector<std::uint8_t> all;
      for (const auto& pos : wanted) {
        for (const auto& [level, bytes] : chains[{pos.x, pos.y, pos.z}]) {
          all.push_back(level);
          all.insert(all.end(), bytes.begin(), bytes.end());
        }
      }
      std::fprintf(stderr, "summary hash %016llx over %zu chunks\n",
                   static_cast<unsigned long long>(orrvik_core::testing::fnv1a(all)),
                   wanted.size());
      chains.clear();
    }
    ++seed;
  }
  count_chunks(state, wanted.size());
  tally.report(state, static_cast<double>(state.iterations()) * static_cast<double>(wanted.size()));
  // The workers' processor time per chunk, steadier than chunks per second on a busy
  // machine.
  state.counters["worker_cpu_us_per_chunk"] =
      state.iterations() > 0
          ? worker_ns / 1000.0 /
                (static_cast<double>(state.iterations()) * static_cast<double>(wanted.size()))
          : 0.0;
  // Below 100 the workers waited for jobs.
  state.counters["workers_busy_pct"] =
      span.count() > 0 ? 100.0 * static_cast<double>(busy.count()) /
                             (static_cast<double>(span.count()) * static_cast<double>(workers))
                       : 0.0;
  // The simulation thread's share, and the chunks one processor makes when the workers'
  // time and this thread's are added up: the rate per thread, whatever the machine gave
  // to others and however the threads shared its cores.
  const double made = static_cast<double>(state.iterations()) * static_cast<double>(wanted.size());
  state.counters["sim_cpu_us_per_chunk"] = made > 0 ? sim_ns / 1000.0 / made : 0.0;
  state.counters["chunks_per_cpu_s"] =
      worker_ns + sim_ns > 0 ? made / ((worker_ns + sim_ns) / 1e9) : 0.0;
}
BENCHMARK(BM_PoolRegionLit)->Apply(on_1_and_8_workers);

}  // namespace

}  // namespace bench_genpool
