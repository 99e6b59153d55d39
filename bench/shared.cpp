// The endpoint's shared state under load: queue pushes from many producers while the
// simulation takes, one tick's drain of a full queue, and the wire form of full
// inventories.
#include <benchmark/benchmark.h>

#include <memory>

#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"

namespace bench_shared {

namespace {

using namespace orrvik_server::transport::endpoint;
namespace testing = orrvik_server::testing;

const Edit kEdit{Edit::Block{{1, 2, 3}, testing::kStone}};

// 64 producer threads push edits; thread 0 also takes the whole queue every 64 pushes,
// as a tick would.
void BM_QueuePushAndTake(benchmark::State& state) {
  static std::shared_ptr<Shared> shared;
  if (state.thread_index() == 0) shared = testing::make_shared_state();
  const PlayerUuid p = testing::player(static_cast<std::uint8_t>(state.thread_index()));
  std::int64_t accepted = 0;
  std::int64_t pushes = 0;
  for (auto _ : state) {
    accepted += shared->queue_edit(p, kEdit) ? 1 : 0;
    if (state.thread_index() == 0 && ++pushes % 64 == 0) {
      benchmark::DoNotOptimize(shared->drain_edits());
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["accepted"] =
      benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueuePushAndTake)->Threads(1)->Threads(64)->UseRealTime();

// One tick's drain of a queue holding its bound of 4,096 edits.
void BM_DrainFullQueue(benchmark::State& state) {
  auto shared = testing::make_shared_state();
  const PlayerUuid p = testing::player(1);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < kQueueLimit; ++i) (void)shared->queue_edit(p, kEdit);
    state.ResumeTiming();
    auto drained = shared->drain_edits();
    benchmark::DoNotOptimize(drained.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQueueLimit));
}
BENCHMARK(BM_DrainFullQueue);

// `wire_stack` over every slot of a full inventory of cut stacks with per-cell
// materials, through a renumbering map: what `view_updates` does after a click.
void BM_WireStackFullInventory(benchmark::State& state) {
  auto setup = testing::basic_setup();
  setup.material_map = testing::renumbering_map();
  setup.main_slots = 36;
  setup.views = {{"chest", 27}};
  auto shared = testing::make_shared_state(std::move(setup));
  const PlayerUuid p = testing::player(1);
  shared->add_player(p, {});
  Slots slots = shared->fresh_slots();
  orrvik_core::CellMaterials cells{};
  for (std::size_t i = 0; i < cells.size(); ++i) {
    cells[i] = static_cast<orrvik_core::MaterialId>(i % 3 == 0 ? 0 : 2 + i % 5);
  }
  const auto cut = Stack::of_cells(cells, 18);
  for (auto& view : slots.views) {
    for (auto& slot : view.slots) slot = cut;
  }
  shared->restore_inventory(p, slots);
  for (auto _ : state) {
    auto updates = shared->view_updates(p);
    benchmark::DoNotOptimize(updates.data());
  }
  state.SetItemsProcessed(state.iterations() * (36 + 27));
}
BENCHMARK(BM_WireStackFullInventory);

}  // namespace

}  // namespace bench_shared
