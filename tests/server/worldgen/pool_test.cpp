// The generation worker pool over real mods: start-up and its refusals, the job flow with
// its bound on jobs in flight, byte-identical chunks whatever the number of workers, fault
// spreading between VMs, and the workers ending when the pool goes.
#include "server/worldgen/pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "core/base/log.h"
#include "core/persist/codec.h"
#include "server/world/source.h"
#include "tests/core/support/temp_dir.h"
#include "tests/server/support/threads.h"
#include "tests/server/support/worker_setup.h"

namespace orrvik_server::worldgen {
namespace {

using namespace std::chrono_literals;
using orrvik_core::log::Capture;
using testing::kGenMods;

const std::filesystem::path kTerrain = kGenMods;
const std::vector<std::string> kTerrainOnly{"terrain"};

/// Submits every position of `wanted` in "overworld" as the limit allows and collects
/// until each has its result; fails the test after a generous wait.
std::map<ChunkPos, Done> generate_all(Pool& pool, const std::vector<ChunkPos>& wanted,
                                      std::uint64_t seed, std::string_view domain = "overworld") {
  std::map<ChunkPos, Done> got;
  std::size_t next = 0;
  const auto deadline = Clock::now() + 120s;
  while (got.size() < wanted.size() && Clock::now() < deadline) {
    while (next < wanted.size() && pool.submit(domain, wanted[next], seed)) ++next;
    for (Done& done : pool.finished()) got.emplace(done.pos, std::move(done));
    std::this_thread::sleep_for(200us);
  }
  EXPECT_EQ(got.size(), wanted.size());
  return got;
}

/// Waits until no worker thread of a dropped pool runs.
bool ended(const std::shared_ptr<const std::atomic<std::size_t>>& running) {
  const auto deadline = Clock::now() + 30s;
  while (running->load() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return running->load() == 0;
}

std::vector<std::uint8_t> blob(const Chunk& chunk) {
  auto bytes =
      orrvik_core::persist::codec::encode_chunk(chunk, orrvik_core::persist::MaterialMap::identity());
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tick_ = testing::tick_vm(kTerrain, kTerrainOnly);
    spec_ = testing::worker_spec(*tick_, kTerrain, kTerrainOnly);
  }

  /// A pool that must start.
  Pool start(std::uint64_t workers, const WorkerSpec& spec) {
    auto pool = Pool::start(spec, workers);
    if (!pool) throw std::runtime_error(pool.error().message());
    return std::move(*pool);
  }
  /// The refusal text of a start that must fail.
  static std::string refusal(const WorkerSpec& spec, std::uint64_t workers = 1) {
    auto pool = Pool::start(spec, workers);
    return pool ? "started" : pool.error().message();
  }

  std::unique_ptr<world::HostedVm> tick_;
  WorkerSpec spec_;
};

TEST(WorkerCount, TheVariableOrHalfTheProcessors) {
  const std::pair<std::optional<std::string_view>, std::uint64_t> variables[] = {
      {" 3 ", 3}, {"+2", 2}, {"40", 16}, {"16", 16}, {"0", 0}, {"\t1\n", 1},
      // Anything else falls back to the processor count (6 here: 3 workers).
      {"", 3}, {"-1", 3}, {"+", 3}, {"-", 3}, {"two", 3}, {"2x", 3}, {"18446744073709551616", 3},
      {"\xff", 3}, {std::nullopt, 3}};
  for (const auto& [variable, expected] : variables) {
    EXPECT_EQ(worker_count_from(variable, 6), expected) << variable.value_or("(unset)");
  }
  EXPECT_EQ(worker_count_from("18446744073709551615", 6), 16u);
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> processors[] = {
      {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {64, 4}, {0, 1},
      {std::nullopt, 1}};
  for (const auto& [count, expected] : processors) {
    EXPECT_EQ(worker_count_from(std::nullopt, count), expected) << count.value_or(0);
  }
}

TEST(PoolErrors, DisplayTexts) {
  EXPECT_EQ(PoolError(pool_error::Spawn{"Resource temporarily unavailable"}).message(),
            "could not spawn a generation worker: Resource temporarily unavailable");
  EXPECT_EQ(PoolError(pool_error::Refused{kNoWorker, "a worker exited before reporting"}).message(),
            "generation worker 18446744073709551615 refused to start: a worker exited before "
            "reporting");
}

TEST(BusyRecord, CountsTheRunningPartOfAJobInHand) {
  const Clock::time_point t0{};
  EXPECT_EQ((Busy{std::nullopt, 5ms}.up_to(t0 + 1s)), 5ms);
  EXPECT_EQ((Busy{t0 + 1s, 5ms}.up_to(t0 + 1500ms)), 505ms);
  EXPECT_EQ((Busy{t0 + 1s, 5ms}.up_to(t0 + 500ms)), 5ms);  // `now` before `since`
}

TEST(LagWatcher, ReportsFromTheThirdSaturatedLookInARow) {
  const Clock::time_point t0 = Clock::now();
  Lag lag;
  // One worker, 950 ms busy per second: 95 percent.
  EXPECT_EQ(lag.look(t0, 0ms, 1, 5), std::nullopt);  // the first look only remembers
  EXPECT_EQ(lag.look(t0 + 1s, 950ms, 1, 5), std::nullopt);
  EXPECT_EQ(lag.look(t0 + 2s, 1900ms, 1, 5), std::nullopt);
  EXPECT_EQ(lag.look(t0 + 3s, 2850ms, 1, 5), (Lag::Report{3s, 95, 3}));
  EXPECT_EQ(lag.look(t0 + 4s, 3800ms, 1, 5), (Lag::Report{4s, 95, 4}));
  // A look at 50 percent starts the count again.
  EXPECT_EQ(lag.look(t0 + 5s, 4300ms, 1, 5), std::nullopt);
  EXPECT_EQ(lag.looks(), 0u);
  EXPECT_EQ(lag.look(t0 + 6s, 5250ms, 1, 5), std::nullopt);
  EXPECT_EQ(lag.look(t0 + 7s, 6200ms, 1, 5), std::nullopt);
  // Busy time growing faster than the wall clock allows reports 100, counted from t0 + 5s.
  EXPECT_EQ(lag.look(t0 + 8s, 7700ms, 1, 5), (Lag::Report{3s, 100, 3}));
}

TEST(LagWatcher, NoWaitingRequestsOrNoWorkersReset) {
  const Clock::time_point t0 = Clock::now();
  Lag idle;
  (void)idle.look(t0, 0ms, 2, 0);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(idle.look(t0 + i * 1s, i * 2s, 2, 0), std::nullopt);
  EXPECT_EQ(idle.looks(), 0u);
  Lag none;
  (void)none.look(t0, 0ms, 0, 5);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(none.look(t0 + i * 1s, i * 1s, 0, 5), std::nullopt);
  EXPECT_EQ(none.looks(), 0u);
}

TEST_F(PoolTest, ZeroWorkersStartsOneAndLogsIt) {
  Capture log;
  Pool pool = start(0, spec_);
  EXPECT_EQ(pool.workers(), 1u);
  EXPECT_EQ(pool.limit(), 2u);
  EXPECT_TRUE(pool.any_running());
  EXPECT_TRUE(log.contains("info terrain generates off the tick workers=1"));
  EXPECT_TRUE(pool.finished().empty());
  // With nothing submitted, waiting for a result ends empty when the wait is over.
  EXPECT_TRUE(pool.finished(1ms).empty());
}

TEST_F(PoolTest, SubmitHonoursTheLimitAndThePendingSet) {
  Pool pool = start(1, spec_);
  EXPECT_TRUE(pool.submit("overworld", {0, 4, 0}, 7));
  EXPECT_FALSE(pool.submit("overworld", {0, 4, 0}, 7));  // already on its way
  EXPECT_TRUE(pool.submit("other", {0, 4, 0}, 7));       // the same place in another domain
  EXPECT_EQ(pool.in_flight(), 2u);
  EXPECT_FALSE(pool.submit("overworld", {1, 4, 0}, 7));  // the limit
  EXPECT_TRUE(pool.is_generating("overworld", {0, 4, 0}));
  EXPECT_TRUE(pool.is_generating("other", {0, 4, 0}));
  EXPECT_FALSE(pool.is_generating("overworld", {1, 4, 0}));

  std::vector<Done> done;
  const auto deadline = Clock::now() + 60s;
  // Waiting for each result (the pool sleeps until a worker answers), then taking every
  // one that has arrived.
  while (done.size() < 2 && Clock::now() < deadline) {
    for (Done& d : pool.finished(50ms)) done.push_back(std::move(d));
  }
  ASSERT_EQ(done.size(), 2u);
  // The refused submit used up no number; results carry the job's fields.
  EXPECT_EQ(done[0].seq, 0u);
  EXPECT_EQ(done[0].domain, "overworld");
  EXPECT_EQ(done[1].seq, 1u);
  EXPECT_EQ(done[1].domain, "other");
  EXPECT_EQ(done[1].seed, 7u);
  EXPECT_EQ(pool.in_flight(), 0u);
  EXPECT_FALSE(pool.is_generating("overworld", {0, 4, 0}));
  EXPECT_EQ(pool.completed(), 2u);
  // Every job's time is busy time once it is done.
  EXPECT_EQ(pool.busy(Clock::now()), done[0].took + done[1].took);
}

TEST_F(PoolTest, ReleasingThePoolWaitsForItsWorkersEvenInTheMiddleOfAJob) {
  {
    Pool pool = start(2, spec_);
    EXPECT_TRUE(pool.submit("overworld", {0, 4, 0}, 7));  // busy while the pool goes
    EXPECT_TRUE(orrvik_server::testing::has_thread("worldgen-1") ||
                orrvik_server::testing::has_thread("worldgen-0"));
  }
  // No worker outlives its pool: one left running would use what a program's exit frees.
  EXPECT_FALSE(orrvik_server::testing::has_thread("worldgen-0"));
  EXPECT_FALSE(orrvik_server::testing::has_thread("worldgen-1"));
}

TEST_F(PoolTest, TheSameChunksWhateverTheNumberOfWorkers) {
  std::vector<ChunkPos> region;
  for (std::int32_t y = 2; y <= 4; ++y)
    for (std::int32_t z = -2; z <= 1; ++z)
      for (std::int32_t x = -2; x <= 1; ++x) region.push_back({x, y, z});
  constexpr std::uint64_t kSeed = 0x5eed'0000'0000'0042;

  // What the simulation's own VM makes of each chunk.
  world::Generator tick(std::move(tick_));
  struct Expected {
    std::vector<std::uint8_t> blob;
    world::GeneratedChunk made;
    world::SummaryChain summaries;
    world::Tint tint;
  };
  std::map<ChunkPos, Expected> expected;
  bool some_wet = false;
  for (const ChunkPos& pos : region) {
    auto made = tick.generate_with_fluid("overworld", pos, kSeed);
    some_wet = some_wet || !made.fluid.is_dry();
    auto summaries =
        world::World::encode_chain(made.chunk, made.fluid, spec_.fluids, spec_.material_map);
    expected.emplace(pos, Expected{blob(made.chunk), std::move(made), std::move(summaries),
                                   tick.tint("overworld", pos, kSeed)});
  }
  EXPECT_TRUE(some_wet);  // the region reaches the sea

  for (std::uint64_t workers : {1u, 3u, 8u}) {
    Pool pool = start(workers, spec_);
    auto got = generate_all(pool, region, kSeed);
    for (const ChunkPos& pos : region) {
      const Done& done = got.at(pos);
      const Expected& want = expected.at(pos);
      EXPECT_EQ(blob(done.chunk), want.blob) << workers << " workers";
      EXPECT_EQ(done.fluid, want.made.fluid);
      EXPECT_EQ(done.summaries, want.summaries);
      EXPECT_EQ(done.tint, want.tint);
      EXPECT_TRUE(done.faulted.empty());
    }
    EXPECT_EQ(pool.durations().size(), region.size());
  }
  // Tint and fog reach the worker's answer.
  Pool pool = start(1, spec_);
  auto deep = generate_all(pool, {{0, -1, 0}}, kSeed);
  EXPECT_EQ(deep.at({0, -1, 0}).tint, (world::Tint{115, 128, 115}));
  ASSERT_TRUE(deep.at({0, -1, 0}).fog.has_value());
  EXPECT_EQ(deep.at({0, -1, 0}).fog->visibility, 24);
}

TEST_F(PoolTest, DurationsKeepTheLast64) {
  Pool pool = start(2, spec_);
  std::vector<ChunkPos> high;  // far above the terrain: quick, all air
  for (std::int32_t x = 0; x < 70; ++x) high.push_back({x, 40, 0});
  std::vector<std::uint64_t> took;
  std::size_t next = 0;
  const auto deadline = Clock::now() + 60s;
  while (took.size() < high.size() && Clock::now() < deadline) {
    while (next < high.size() && pool.submit("overworld", high[next], 1)) ++next;
    for (const Done& done : pool.finished()) {
      took.push_back(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(done.took).count()));
    }
    std::this_thread::sleep_for(100us);
  }
  ASSERT_EQ(took.size(), 70u);
  EXPECT_EQ(pool.completed(), 70u);
  EXPECT_EQ(std::vector<std::uint64_t>(pool.durations().begin(), pool.durations().end()),
            std::vector<std::uint64_t>(took.begin() + 6, took.end()));
}

TEST_F(PoolTest, RefusalsNameTheWorkerAndTheReason) {
  ASSERT_GE(spec_.materials.size(), 2u);
  const std::size_t n = spec_.materials.size();
  WorkerSpec reordered = spec_;
  std::swap(reordered.materials[0], reordered.materials[1]);
  EXPECT_EQ(refusal(reordered), fmt::format("generation worker 0 refused to start: registered {} "
                                            "materials where the tick registered {}, or in "
                                            "another order",
                                            n, n));
  WorkerSpec fewer = spec_;
  fewer.materials.pop_back();
  const std::string text = refusal(fewer, 3);
  EXPECT_TRUE(text.starts_with("generation worker ")) << text;
  EXPECT_TRUE(text.ends_with(fmt::format(" refused to start: registered {} materials where the "
                                         "tick registered {}, or in another order",
                                         n, n - 1)))
      << text;

  WorkerSpec nowhere = spec_;
  nowhere.mods_dir = kGenMods / "no such folder";
  EXPECT_TRUE(refusal(nowhere).starts_with("generation worker 0 refused to start: could not load "
                                           "the mods: "));
}

#if defined(__x86_64__) || defined(__i386__)
TEST_F(PoolTest, AWorkerInFlushToZeroModeFailsTheStart) {
  std::string text;
  // Threads inherit the floating-point mode of the thread that creates them.
  std::thread([&] {
    _mm_setcsr(_mm_getcsr() | 0x8040u);
    text = refusal(spec_, 2);
  }).join();
  EXPECT_TRUE(text.ends_with(
      " refused to start: this thread's FPU is in flush-to-zero or denormals-are-zero mode: "
      "halving the smallest normal f32 gave 0x00000000, expected 0x00400000. Subnormal results "
      "are being silently replaced with zero, so simulation on this thread will NOT match other "
      "machines. Audio backends and GPU drivers set this mode process-wide; simulation must "
      "never run on a thread owned by one."))
      << text;
  EXPECT_TRUE(text.starts_with("generation worker 0 ") || text.starts_with("generation worker 1 "))
      << text;
}
#endif

/// Mods written by the test: "mark" puts its block at the chunk's corner; "bad" raises in
/// the chunk at x = 1; "slow" spins in the chunk at x = 9.
class FaultTest : public PoolTest {
 protected:
  void SetUp() override {
    dir_.write("mark/mod.toml", "id = \"mark\"\nname = \"Mark\"\nversion = \"1.0.0\"\n");
    dir_.write("mark/init.lua",
               "local block = game.register_block{id = 'flag'}\n"
               "game.register_on_generate(function(b, p) b:set_block(0, 0, 0, block) end)\n");
    dir_.write("bad/mod.toml", "id = \"bad\"\nname = \"Bad\"\nversion = \"1.0.0\"\n");
    dir_.write("bad/init.lua",
               "game.register_on_generate(function(b, p) if p.x == 1 then error('no') end end)\n");
    dir_.write("slow/mod.toml", "id = \"slow\"\nname = \"Slow\"\nversion = \"1.0.0\"\n");
    dir_.write("slow/init.lua",
               "game.register_on_generate(function(b, p) if p.x == 9 then "
               "for i = 1, 3000000 do end end end)\n");
    tick_ = testing::tick_vm(dir_.path());
    spec_ = testing::worker_spec(*tick_, dir_.path());
    flag_ = tick_->vm().block_ids().at("mark:flag");
  }
  orrvik_core::MaterialId corner(const Done& done) const {
    return done.chunk.block_cells({0, 0, 0})[0];
  }

  orrvik_core::testing::TempDir dir_;
  orrvik_core::MaterialId flag_ = 0;
};

TEST_F(FaultTest, AFaultInOneVmReachesEveryWorker) {
  Capture log;
  Pool pool = start(2, spec_);
  auto first = generate_all(pool, {{0, 0, 0}, {1, 0, 0}}, 3);
  EXPECT_EQ(corner(first.at({0, 0, 0})), flag_);
  EXPECT_TRUE(first.at({0, 0, 0}).faulted.empty());
  // The failing generator disables its mod; the chunk is what the buffer holds.
  EXPECT_EQ(first.at({1, 0, 0}).faulted, std::vector<std::string>{"bad"});
  EXPECT_EQ(corner(first.at({1, 0, 0})), flag_);

  pool.fault(first.at({1, 0, 0}).faulted);
  const std::vector<std::string> both{"bad", "mark"};
  pool.fault(both);
  pool.fault(both);
  EXPECT_EQ(log.count("warning mod disabled in every generation worker mod_id=bad"), 1u);
  EXPECT_EQ(log.count("warning mod disabled in every generation worker mod_id=mark"), 1u);

  // Whichever worker takes them, later chunks come without the disabled mod's block.
  auto later = generate_all(pool, {{2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {1, 1, 0}}, 3);
  for (const auto& [pos, done] : later) {
    EXPECT_EQ(corner(done), orrvik_core::MaterialId{0}) << pos.x;
    EXPECT_TRUE(done.faulted.empty()) << pos.x;  // spread faults are not new in the VM
  }
}

TEST_F(FaultTest, DroppingThePoolEndsEveryWorker) {
  std::shared_ptr<const std::atomic<std::size_t>> idle;
  {
    Pool pool = start(3, spec_);
    idle = pool.running();
    EXPECT_EQ(idle->load(), 3u);
  }
  EXPECT_TRUE(ended(idle));

  // A worker in the middle of a job finishes it, finds no pool and ends.
  std::shared_ptr<const std::atomic<std::size_t>> busy;
  {
    Pool pool = start(1, spec_);
    busy = pool.running();
    ASSERT_TRUE(pool.submit("overworld", {9, 0, 0}, 1));
  }
  EXPECT_TRUE(ended(busy));
}

}  // namespace
}  // namespace orrvik_server::worldgen
