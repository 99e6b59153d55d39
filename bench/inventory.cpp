/*
 * Times the rules behind a player's handling of items and blocks: clicks over a filled inventory,
 * consolidating one view, digging one block to its end and planning one placement. The clicks
 * change the slots they work on, so each pass starts from a fresh copy made with the clock
 * stopped. The dig and the placement build their state inside the loop and move one step along x
 * each time, so successive passes work on different positions. Results are handed to the benchmark
 * library so that the compiler cannot drop the work.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "core/rules/dig.h"
#include "core/inventory/slots.h"
#include "core/rules/place.h"

namespace bench_inventory {

namespace {

using namespace orrvik_core;
using inventory::Slots;
using inventory::Stack;

// A filled player inventory and a fixed sequence of clicks over it.
void BM_ClickSequence(benchmark::State& state) {
  Slots start = Slots::for_player_sized(36, {{"chest", 27}});
  start.items.insert(20);
  std::mt19937 rng(1);
  for (auto& view : start.views) {
    for (auto& slot : view.slots) {
      // About two slots in three are filled, with materials 2 to 7 and 1 to 2,430 units, so clicks
      // meet empty, equal and different stacks.
      if (rng() % 3 != 0)
        slot = Stack::of(static_cast<MaterialId>(2 + rng() % 6), 1 + rng() % 2430);
    }
  }
  struct Click {
    std::uint8_t op;
    bool in_chest;
    std::uint8_t slot;
  };
  std::vector<Click> clicks(1024);
  for (auto& c : clicks) {
    c = {static_cast<std::uint8_t>(rng() % 5), rng() % 2 == 0,
         static_cast<std::uint8_t>(rng() % 36)};
  }
  for (auto _ : state) {
    state.PauseTiming();
    Slots s = start;
    state.ResumeTiming();
    // The clicks build on one another, since what one leaves in the slots or in hand is what the
    // next one finds. Their order is therefore part of the workload.
    for (const Click& c : clicks) {
      const std::string_view view = c.in_chest ? "chest" : inventory::kMainView;
      switch (c.op) {
        case 0:
          s.left_click(view, c.slot);
          break;
        case 1:
          s.split_or_place(view, c.slot, false);
          break;
        case 2:
          s.stow(view, c.slot, inventory::kHotbarSplit);
          break;
        case 3:
          s.transfer(view, c.slot, c.in_chest ? inventory::kMainView : "chest");
          break;
        default:
          s.swap_offhand(view, c.slot);
          break;
      }
    }
    benchmark::DoNotOptimize(s.held);
  }
  // A pass plays 1,024 clicks, so the reported rate is clicks per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * clicks.size()));
}
BENCHMARK(BM_ClickSequence);

void BM_Consolidated(benchmark::State& state) {
  Slots s = Slots::for_player_sized(36, {});
  // Seven materials repeat over the 36 slots, so there are stacks to merge: material 2 fills six
  // slots (600 units), materials 3 to 8 five each (500).
  for (std::size_t i = 0; i < 36; ++i) s.views[0].slots[i] = Stack::of(2 + i % 7, 100);
  for (auto _ : state) benchmark::DoNotOptimize(s.consolidated(inventory::kMainView));
}
BENCHMARK(BM_Consolidated);

// One whole dig: ticks, crumble order and drops.
void BM_DigBlock(benchmark::State& state) {
  const std::vector<dig::drops::Rule> rules = {{5, 27}, {6, 1}};
  std::int32_t x = 0;
  for (auto _ : state) {
    dig::Dig d;
    d.mode = dig::kModeWhole;
    // Lives for the whole dig, so all of its ticks earn from the same yield.
    dig::drops::Yield y;
    const auto order = dig::crumble_order(7, {x++, 4, -3}, {0.3, 1.0, -0.2});
    std::uint32_t paid = 0;
    // Ends only when all 27 cells are loose, so the values passed to the dig must let it make
    // progress.
    while (d.loosened < 27) {
      const std::uint32_t n = d.advance(27, 1.5f, 1.0f);
      for (const Stack& s : y.earn(3, n, rules)) paid += s.units;
    }
    benchmark::DoNotOptimize(order);
    benchmark::DoNotOptimize(paid);
  }
}
BENCHMARK(BM_DigBlock);

// Planning, orienting and writing one placement.
void BM_PlacePlan(benchmark::State& state) {
  std::int32_t x = 0;
  for (auto _ : state) {
    const SubNodePos target{x++, 5, 9};
    auto planned = place::plan(target, 40, std::nullopt, false, 0x1C0E07);
    const std::uint32_t cells = place::oriented(planned->cells, {0, 1, 0}, {0.4f, -2.0f});
    // Cells in the mask that was given to the plan are cleared before writing: from 0xF only 0x8
    // remains, because the mask holds the lowest three bits.
    auto edits = place::writes(planned->block, cells & ~0x1C0E07u, 3, 0x1C0E07, true);
    const place::BodyBox body{{0, 0, 0}, {{1.0f, 0.0f, 1.0f}, {2.8f, 5.4f, 2.8f}}};
    benchmark::DoNotOptimize(place::blocks_a_body(*planned, std::span(&body, 1)));
    benchmark::DoNotOptimize(edits);
  }
}
BENCHMARK(BM_PlacePlan);

}  // namespace

}  // namespace bench_inventory
