// Mod state's costs: `game.storage.keys` over a store of 1,000,000 keys (the matching keys
// plus one lookup, whatever the store's size), the flush of 100,000 stored keys of which
// 10 (or all) changed, `game.plans.capture` of a 64³ box through Lua, and whole ticks while
// eight stamps wait, each tick pumping 256 units into resident terrain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_tick.h"
#include "bench/bench_world.h"
#include "bench/lua_mod.h"
#include "bench/smoke.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "server/endpoint/shared.h"
#include "server/lease/lease.h"
#include "server/plans/shared.h"
#include "server/plans/stamps.h"
#include "server/storage/shared.h"
#include "server/storage/store.h"
#include "server/tick/context.h"
#include "server/world/world.h"
#include "tests/server/support/endpoint.h"

namespace bench_mod_state {

namespace {

using namespace orrvik_server;
using orrvik_core::script::LuaVm;
namespace lua = orrvik_core::script::lua;
using Storage = orrvik_core::PoisonableRw<storage::ModStorage>;

using orrvik_bench::run;
using orrvik_bench::vm_with;

// "k" and seven digits.
std::string key_of(int i) {
  std::string digits = std::to_string(i);
  return "k" + std::string(7 - digits.size(), '0') + digits;
}

// No quota: the benchmarks measure stores far past the one a mod is given.
constexpr storage::Usage kUnbounded{UINT64_MAX, UINT64_MAX};

// Mod m's store of `count` keys, loaded as a world holding them is.
std::shared_ptr<Storage> store_of(int count) {
  std::vector<storage::StoredPair> pairs;
  pairs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    pairs.push_back({key_of(i), storage::Value(1.0), orrvik_core::storage::stored_bytes(key_of(i), storage::Value(1.0))});
  auto store = std::make_shared<Storage>(storage::ModStorage(kUnbounded));
  (void)(*store->write())->load("m", std::move(pairs));
  return store;
}

// One `keys` call a round whose prefix matches state.range(0) keys of 1,000,000.
void BM_StorageKeys(benchmark::State& state) {
  const int count = orrvik_bench::smoke_sized(1'000'000, 10'000);
  const auto matching = state.range(0);
  const std::string prefix = key_of(0).substr(0, matching == 10 ? 7 : matching == 100 ? 6 : 5);
  auto vm = vm_with(state, "function run() found = #game.storage.keys('" + prefix + "') end");
  if (!vm) return;
  vm->set_storage_access(std::make_shared<storage::Shared>(store_of(count)));
  for (auto _ : state)
    if (!run(state, *vm)) return;
  state.counters["keys"] = static_cast<double>(count);
  state.counters["matching"] = static_cast<double>(matching);
}
BENCHMARK(BM_StorageKeys)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A flush after state.range(0) of 100,000 stored keys changed: the rows written.
void BM_StorageFlush(benchmark::State& state) {
  const int count = orrvik_bench::smoke_sized(100'000, 1'000);
  const int changed = static_cast<int>(std::min<std::int64_t>(state.range(0), count));
  orrvik_bench::BenchWorld files;
  auto world = world::World::open(files.open(), 1);
  if (!world) {
    state.SkipWithError("the world did not open");
    return;
  }
  Storage store{storage::ModStorage(kUnbounded)};
  for (int i = 0; i < count; ++i)
    if (!(*store.write())->set("m", key_of(i), storage::Value(0.0))) state.SkipWithError("refused");
  if (!storage::flush(*world, store)) state.SkipWithError("the first flush failed");
  double round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < changed; ++i)
      (void)(*store.write())->set("m", key_of(i * (count / changed)), storage::Value(round));
    round += 1;
    state.ResumeTiming();
    if (!storage::flush(*world, store)) state.SkipWithError("a flush failed");
  }
  state.counters["rows"] = static_cast<double>(changed);
  state.counters["stored"] = static_cast<double>(count);
}
BENCHMARK(BM_StorageFlush)->Arg(10)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Every fifth block one of the bench materials, the rest air.
orrvik_core::Chunk sparse_chunk(orrvik_core::ChunkPos pos) {
  using orrvik_core::BlockPos;
  orrvik_core::Chunk chunk = orrvik_core::Chunk::filled(pos, 0);
  for (std::uint32_t i = 0; i < orrvik_core::kChunkBlocks; i += 5) {
    chunk.set_block_local(
        BlockPos::from_local_index(i),
        orrvik_core::BlockValue::Full{static_cast<orrvik_core::MaterialId>(2 + i / 5 % 8)});
  }
  return chunk;
}

// `game.plans.capture` of a 64³ box a round: 262,144 blocks read under one lock, the
// summary built in Lua and the plan stored.
void BM_CaptureThroughLua(benchmark::State& state) {
  const int side = orrvik_bench::smoke_sized(64, 16);
  orrvik_bench::BenchWorld files;
  auto opened = world::World::open(files.open(), 1);
  if (!opened) {
    state.SkipWithError("the world did not open");
    return;
  }
  for (std::int32_t x = 0; x < side / 16; ++x)
    for (std::int32_t y = 0; y < side / 16; ++y)
      for (std::int32_t z = 0; z < side / 16; ++z) {
        const orrvik_core::ChunkPos pos{x, y, z};
        if (!opened->adopt_generated("overworld", pos, sparse_chunk(pos), {})) std::abort();
      }
  lease::Lease lease;
  lease.lend(std::move(*opened));
  plans::Names::Index index;
  for (int i = 0; i < 8; ++i) index.emplace("bench:m" + std::to_string(i), 2 + i);
  auto vm = vm_with(state,
                    "function run() local s = game.plans.capture('box', {x = 0, y = 0, "
                    "z = 0}, {x = " +
                        std::to_string(side - 1) + ", y = " + std::to_string(side - 1) +
                        ", z = " + std::to_string(side - 1) + "}) blocks = s.blocks end");
  if (!vm) return;
  vm->set_plan_access(std::make_shared<plans::Shared>(
      lease.lent_world,
      std::make_shared<plans::Stamps>(std::make_shared<const plans::Names>(std::move(index)))));
  for (auto _ : state)
    if (!run(state, *vm)) return;
  state.SetItemsProcessed(state.iterations() * side * side * side);
  auto back = lease.reclaim();
  (void)back;
}
BENCHMARK(BM_CaptureThroughLua)->Unit(benchmark::kMillisecond);

// A 64 × 64 × 16 plan of whole blocks of the last bench material (9), which the terrain
// holds only in single cells.
orrvik_core::plan::Plan slab_plan() {
  orrvik_core::plan::Plan plan;
  plan.size = {64, 64, 16};
  for (std::uint16_t z = 0; z < 16; ++z)
    for (std::uint16_t y = 0; y < 64; ++y)
      for (std::uint16_t x = 0; x < 64; ++x)
        if (!plan.set(x, y, z, "bench:m7", orrvik_core::kAllCells)) std::abort();
  return plan;
}

// Whole ticks of a world of 4 × 4 × 4 resident chunks while eight stamps wait (refilled
// between ticks), each tick pumping 256 units into the terrain: against the 50 ms tick.
void BM_TickWithEightStamps(benchmark::State& state) {
  orrvik_bench::TickWorld bench;
  if (!bench.open()) {
    state.SkipWithError("the world did not open");
    return;
  }
  tick::Holdings& held = bench.held;
  plans::Names::Index index;
  for (int i = 0; i < 8; ++i) index.emplace("bench:m" + std::to_string(i), 2 + i);
  held.services.stamps =
      std::make_shared<plans::Stamps>(std::make_shared<const plans::Names>(std::move(index)));
  bench.fill({0, 0, 0}, {4, 4, 4});
  auto* slot = &bench.world();
  tick::Context context = held.context();
  const plans::Source source{plans::Source::Plan{slab_plan(), {}}};

  std::uint64_t tick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    while (held.services.stamps->waiting() < plans::kMaxStampJobs)
      if (!held.services.stamps->enqueue("overworld", {0, 0, 0}, source)) std::abort();
    state.ResumeTiming();
    tick::run_tick(context, tick);
    tick += 1;
  }
  // The stamps' first rows are in the terrain: the ticks did write them.
  const orrvik_core::Chunk* corner = slot->resident("overworld", {0, 0, 0});
  const auto block =
      corner ? corner->get_block_local({0, 0, 0}).cells() : orrvik_core::CellMaterials{};
  if (std::ranges::any_of(block, [](auto m) { return m != 9; }))
    state.SkipWithError("the stamps wrote nothing");
  state.counters["units_per_second_of_game"] =
      static_cast<double>(plans::kPumpBudget) * 20;  // 20 ticks a second
}
BENCHMARK(BM_TickWithEightStamps)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_mod_state
