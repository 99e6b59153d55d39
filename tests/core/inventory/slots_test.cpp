#include "core/inventory/slots.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

namespace orrvik_core::inventory {
namespace {

constexpr MaterialId kStone = 3;
constexpr MaterialId kDirt = 4;
constexpr MaterialId kPick = 20;  // an item material
const std::string kMain(kMainView);

// A player's inventory with the pick as an item material.
Slots player(std::optional<std::size_t> size = std::nullopt) {
  Slots s = Slots::for_player_sized(size, {{"chest", 5}});
  s.items.insert(kPick);
  return s;
}

std::uint32_t units_at(const Slots& s, const std::string& view, std::size_t slot) {
  const auto& v = s.find(view)->slots[slot];
  return v ? v->units : 0;
}

TEST(SlotsNew, MainViewSizeAndBoundedness) {
  const Slots unsized = Slots::for_player_sized(std::nullopt, {{"player:main", 4}, {"chest", 3}});
  ASSERT_EQ(unsized.views.size(), 2u);
  EXPECT_EQ(unsized.views[0].name, "player:main");
  EXPECT_EQ(unsized.views[0].slots.size(), 28u);
  EXPECT_EQ(unsized.views[1].name, "chest");
  EXPECT_EQ(unsized.views[1].slots.size(), 3u);
  EXPECT_FALSE(unsized.bounded);
  EXPECT_EQ(unsized.grain, 1u);

  const Slots sized = Slots::for_player_sized(36, {});
  EXPECT_EQ(sized.views[0].slots.size(), 36u);
  EXPECT_TRUE(sized.bounded);
}

TEST(SlotsInsert, FillsToTheStackLimitThenNewSlots) {
  Slots s = player();
  EXPECT_FALSE(s.insert_within(kMain, Stack::of(kStone, 3000)));
  EXPECT_EQ(units_at(s, kMain, 0), 2430u);
  EXPECT_EQ(units_at(s, kMain, 1), 570u);
  EXPECT_FALSE(s.insert_within(kMain, Stack::of(kStone, 2000)));
  EXPECT_EQ(units_at(s, kMain, 1), 2430u);
  EXPECT_EQ(units_at(s, kMain, 2), 140u);

  // Less than one piece of an item cannot be placed anywhere.
  EXPECT_EQ(s.insert_within(kMain, Stack::of(kPick, 13)), Stack::of(kPick, 13));
  EXPECT_EQ(s.insert_within("nowhere", Stack::of(kDirt, 1)), Stack::of(kDirt, 1));
}

TEST(SlotsInsert, FullMainViewGrowsOnlyWhenNotBounded) {
  for (const bool bounded : {true, false}) {
    Slots s = Slots::for_player_sized(bounded ? std::optional<std::size_t>(28) : std::nullopt, {});
    for (auto& slot : s.views[0].slots) slot = Stack::of(kDirt, 1);
    const auto rest = s.insert_within(kMain, Stack::of(kStone, 5));
    if (bounded) {
      EXPECT_EQ(rest, Stack::of(kStone, 5));
      EXPECT_EQ(s.views[0].slots.size(), 28u);
    } else {
      EXPECT_FALSE(rest);
      ASSERT_EQ(s.views[0].slots.size(), 29u);
      EXPECT_EQ(units_at(s, kMain, 28), 5u);
    }
  }
}

TEST(SlotsGiveInto, AllOrNothingWithinTheLimitAndBatch) {
  Slots s = player();
  const StackShape three = StackShape::cut(0x7);
  EXPECT_FALSE(s.give_into(kMain, 0, Stack::of(kStone, 271, three)));
  EXPECT_TRUE(s.give_into(kMain, 0, Stack::of(kStone, 270, three)));
  EXPECT_FALSE(s.give_into(kMain, 0, Stack::of(kStone, 3, three)));  // no room left
  EXPECT_FALSE(s.give_into(kMain, 1, Stack::of(kPick, 26)));         // not whole items
  EXPECT_TRUE(s.give_into(kMain, 1, Stack::of(kPick, 27)));
  EXPECT_FALSE(s.give_into(kMain, 1, Stack::of(kDirt, 1)));  // another kind
  EXPECT_FALSE(s.give_into(kMain, 99, Stack::of(kDirt, 1)));
}

TEST(SlotsLeftClick, PicksJoinsAndSwaps) {
  Slots s = player();
  s.views[0].slots[0] = Stack::of(kStone, 2430);
  s.held = Stack::of(kStone, 2430);
  EXPECT_TRUE(s.left_click(kMain, 0));
  EXPECT_EQ(units_at(s, kMain, 0), 4860u);  // no stack limit on a click
  EXPECT_FALSE(s.held);

  s.held = Stack::of(kDirt, 4);
  EXPECT_TRUE(s.left_click(kMain, 0));
  EXPECT_EQ(s.held, Stack::of(kStone, 4860));
  EXPECT_EQ(s.views[0].slots[0], Stack::of(kDirt, 4));

  EXPECT_TRUE(s.left_click(kMain, 5));  // the cursor goes down into an empty slot
  EXPECT_FALSE(s.held);
  EXPECT_EQ(units_at(s, kMain, 5), 4860u);
  EXPECT_FALSE(s.left_click(kMain, 6));  // both empty
  EXPECT_FALSE(s.left_click(kMain, 28));
}

TEST(SlotsRightClick, PicksUpTheLargerHalfOfWholePieces) {
  struct Case {
    const char* what;
    Stack stack;
    std::uint32_t grain;
    bool single;
    std::uint32_t taken, left;
  };
  const Case cases[] = {
      {"plain, step 1", Stack::of(kStone, 7), 1, false, 4, 3},
      {"item below one piece", Stack::of(kPick, 5), 1, false, 5, 0},
      {"grain 4", Stack::of(kStone, 13), 4, false, 8, 5},
      {"single ignores grain", Stack::of(kStone, 13), 4, true, 7, 6},
      {"items by the piece", Stack::of(kPick, 27 * 5), 1, false, 27 * 3, 27 * 2},
  };
  for (const Case& c : cases) {
    Slots s = player();
    s.grain = c.grain;
    s.views[0].slots[2] = c.stack;
    EXPECT_TRUE(s.split_or_place(kMain, 2, c.single)) << c.what;
    ASSERT_TRUE(s.held) << c.what;
    EXPECT_EQ(s.held->units, c.taken) << c.what;
    EXPECT_EQ(units_at(s, kMain, 2), c.left) << c.what;
    EXPECT_EQ(s.views[0].slots[2].has_value(), c.left != 0) << c.what;
  }
}

TEST(SlotsRightClick, PlacesOneStepOrNothing) {
  Slots s = player();
  s.grain = 3;
  s.held = Stack::of(kStone, 5);
  EXPECT_TRUE(s.split_or_place(kMain, 0, false));
  EXPECT_EQ(units_at(s, kMain, 0), 3u);
  EXPECT_TRUE(s.split_or_place(kMain, 0, false));
  EXPECT_EQ(units_at(s, kMain, 0), 5u);  // the last step is what is left
  EXPECT_FALSE(s.held);

  s.held = Stack::of(kDirt, 5);
  EXPECT_TRUE(s.split_or_place(kMain, 0, false));  // another kind: nothing moves
  EXPECT_EQ(s.held, Stack::of(kDirt, 5));
  EXPECT_EQ(s.views[0].slots[0], Stack::of(kStone, 5));
}

TEST(SlotsStow, TargetsTheOtherSideOfTheSplit) {
  Slots s = player();
  auto& main = s.views[0].slots;
  main[3] = Stack::of(kStone, 10);
  main[20] = Stack::of(kStone, 5);
  EXPECT_TRUE(s.stow(kMain, 3, kHotbarSplit));
  EXPECT_FALSE(main[3]);
  EXPECT_EQ(units_at(s, kMain, 20), 15u);

  main[12] = Stack::of(kDirt, 4);
  EXPECT_TRUE(s.stow(kMain, 12, kHotbarSplit));
  EXPECT_EQ(units_at(s, kMain, 0), 4u);  // first empty hotbar slot

  Slots small = Slots::for_player_sized(9, {});
  small.views[0].slots[4] = Stack::of(kDirt, 4);
  EXPECT_TRUE(small.stow(kMain, 4, kHotbarSplit));
  EXPECT_EQ(units_at(small, kMain, 4), 4u);  // no targets: it stays
  EXPECT_FALSE(small.stow(kMain, 5, kHotbarSplit));
}

TEST(SlotsStow, ItemsJoinOnlyInWholePieces) {
  Slots s = player();
  auto& main = s.views[0].slots;
  main[0] = Stack::of(kPick, 54);
  main[9] = Stack::of(kPick, 4'294'967'295u - 40);  // room for 40 units: one piece
  EXPECT_TRUE(s.stow(kMain, 0, kHotbarSplit));
  EXPECT_EQ(units_at(s, kMain, 9), 4'294'967'295u - 13);
  EXPECT_EQ(units_at(s, kMain, 10), 27u);
}

TEST(SlotsTransfer, MovesWhatFitsIntoTheOtherView) {
  Slots s = player();
  s.views[0].slots[0] = Stack::of(kStone, 2430 * 6);
  EXPECT_FALSE(s.transfer(kMain, 0, kMain));
  EXPECT_FALSE(s.transfer(kMain, 0, "nowhere"));
  EXPECT_FALSE(s.transfer(kMain, 1, "chest"));
  EXPECT_TRUE(s.transfer(kMain, 0, "chest"));
  EXPECT_EQ(units_at(s, kMain, 0), 2430u);  // the chest holds five full slots
  EXPECT_FALSE(s.transfer(kMain, 0, "chest"));
}

TEST(SlotsSwapOffhand, RefusesTheOffhandItselfAndSmallViews) {
  Slots s = player();
  s.views[0].slots[3] = Stack::of(kStone, 1);
  EXPECT_FALSE(s.swap_offhand(kMain, 27));
  EXPECT_FALSE(s.swap_offhand(kMain, 4));  // both empty
  EXPECT_FALSE(s.swap_offhand(kMain, 28));
  EXPECT_TRUE(s.swap_offhand(kMain, 3));
  EXPECT_EQ(units_at(s, kMain, 27), 1u);
  Slots small = Slots::for_player_sized(27, {});
  small.views[0].slots[3] = Stack::of(kStone, 1);
  EXPECT_FALSE(small.swap_offhand(kMain, 3));
}

TEST(SlotsTake, TakesInSlotOrderAndWholeBatches) {
  Slots s = player();
  auto& main = s.views[0].slots;
  main[2] = Stack::of(kStone, 10);
  main[5] = Stack::of(kStone, 25);
  EXPECT_EQ(s.take(kMain, Stack::of(kStone, 0).kind(), 30), 30u);
  EXPECT_FALSE(main[2]);
  EXPECT_EQ(units_at(s, kMain, 5), 5u);

  main[7] = Stack::of(kPick, 54);
  EXPECT_EQ(s.take_from(kMain, 7, Stack::of(kPick, 0).kind(), 40), 27u);
  EXPECT_EQ(s.take_from(kMain, 7, Stack::of(kStone, 0).kind(), 40), 0u);
  EXPECT_EQ(s.take_from(kMain, 99, Stack::of(kPick, 0).kind(), 40), 0u);
  EXPECT_EQ(s.take("nowhere", Stack::of(kStone, 0).kind(), 1), 0u);
}

TEST(SlotsHeld, TakeUntakeAndReturn) {
  Slots s = player(28);
  s.grain = 3;
  s.held = Stack::of(kStone, 10);
  EXPECT_EQ(s.take_held(TakeMode::Step), Stack::of(kStone, 3));
  EXPECT_EQ(s.held, Stack::of(kStone, 7));
  EXPECT_EQ(s.take_held(TakeMode::All), Stack::of(kStone, 7));
  EXPECT_FALSE(s.held);
  EXPECT_FALSE(s.take_held(TakeMode::All));

  EXPECT_FALSE(s.untake_held(kMain, Stack::of(kStone, 2)));
  EXPECT_EQ(s.held, Stack::of(kStone, 2));
  EXPECT_FALSE(s.untake_held(kMain, Stack::of(kDirt, 2)));  // another kind goes into the view
  EXPECT_EQ(units_at(s, kMain, 0), 2u);

  // A nearly full bounded main view: the cursor keeps exactly what did not fit.
  for (std::size_t i = 0; i < 28; ++i) s.views[0].slots[i] = Stack::of(kDirt, i == 0 ? 2400 : 2430);
  s.held = Stack::of(kDirt, 100);
  EXPECT_TRUE(s.return_held(kMain));
  EXPECT_EQ(s.held, Stack::of(kDirt, 70));
  EXPECT_FALSE(s.return_held(kMain));
  EXPECT_EQ(s.held, Stack::of(kDirt, 70));
}

TEST(SlotsFits, TriesOnACopyOfTheBoundedMainView) {
  Slots s = player(2);
  EXPECT_TRUE(s.fits(kMain, {Stack::of(kStone, 2430), Stack::of(kDirt, 2430)}));
  EXPECT_FALSE(s.fits(kMain, {Stack::of(kStone, 2430), Stack::of(kDirt, 2431)}));
  EXPECT_TRUE(s.fits("chest", {Stack::of(kStone, 99999)}));  // other views grow
  EXPECT_FALSE(s.views[0].slots[0]);
}

TEST(SlotsConsolidated, OneStackPerKind) {
  Slots s = player();
  s.views[0].slots[4] = Stack::of(kDirt, 3);
  s.views[0].slots[1] = Stack::of(kStone, 5);
  s.views[0].slots[9] = Stack::of(kStone, 2);
  EXPECT_EQ(s.consolidated(kMain), (std::vector<Stack>{Stack::of(kStone, 7), Stack::of(kDirt, 3)}));
  EXPECT_TRUE(s.consolidated("nowhere").empty());
}

// Units per kind over every view and the cursor.
using Kind = std::tuple<MaterialId, std::uint32_t, bool>;  // material, cut mask, per-cell

std::map<Kind, std::uint64_t> census(const Slots& s) {
  std::map<Kind, std::uint64_t> totals;
  auto count = [&](const Stack& st) {
    EXPECT_GT(st.units, 0u);
    EXPECT_NE(st.material, 0);
    totals[Kind{st.material, st.shape.cut_mask(), st.cells != nullptr}] += st.units;
  };
  for (const View& v : s.views) {
    for (const auto& slot : v.slots) {
      if (slot) count(*slot);
    }
  }
  if (s.held) count(*s.held);
  return totals;
}

TEST(SlotsConservation, NoClickSequenceCreatesOrLosesUnits) {
  std::mt19937_64 rng(0x5107);
  const std::vector<Stack> kinds = [] {
    std::vector<Stack> k = {Stack::of(kStone, 1), Stack::of(kDirt, 1), Stack::of(kPick, 27),
                            Stack::of(kStone, 3, StackShape::cut(0x7))};
    CellMaterials mixed{};
    mixed[0] = kStone;
    mixed[1] = kDirt;
    k.push_back(*Stack::of_cells(mixed, 2));
    return k;
  }();
  const std::vector<std::string> names = {kMain, "chest", "bag"};
  for (int round = 0; round < 200; ++round) {
    // Stacks near the u32 limit exercise every overflow fallback; they only appear with a
    // bounded main view and are only returned there, since a growing view would take a
    // slot per 90 pieces of them.
    const bool near_limit = round % 2 == 0;
    Slots s = Slots::for_player_sized(near_limit ? std::optional<std::size_t>(10) : std::nullopt,
                                      {{"chest", 6}, {"bag", 30}});
    s.items.insert(kPick);
    s.grain = 1 + round % 5;
    for (View& v : s.views) {
      for (auto& slot : v.slots) {
        if (rng() % 3 == 0) continue;
        Stack st = kinds[rng() % kinds.size()];
        const std::uint32_t pieces =
            near_limit && rng() % 8 == 0 ? 4'294'967'295u / st.units - rng() % 3 : 1 + rng() % 200;
        st.units *= pieces;
        slot = st;
      }
    }
    const auto before = census(s);
    for (int click = 0; click < 300; ++click) {
      const std::string& view = names[rng() % names.size()];
      const std::size_t slot = rng() % 34;
      switch (rng() % 8) {
        case 0:
          s.left_click(view, slot);
          break;
        case 1:
          s.split_or_place(view, slot, rng() % 2 == 0);
          break;
        case 2:
          s.stow(view, slot, rng() % 12);
          break;
        case 3:
          s.transfer(view, slot, names[rng() % names.size()]);
          break;
        case 4:
          s.swap_offhand(view, slot);
          break;
        case 5:
          s.return_held(near_limit ? kMain : view);
          break;
        case 6: {
          // A use that takes from the cursor and gives all of it back.
          if (auto taken = s.take_held(static_cast<TakeMode>(rng() % 3))) {
            ASSERT_FALSE(s.untake_held(view, std::move(*taken)));
          }
          break;
        }
        default:
          s.split_or_place(view, slot, false);
          break;
      }
      ASSERT_EQ(census(s), before) << "round " << round << " click " << click;
    }
  }
}

}  // namespace
}  // namespace orrvik_core::inventory
