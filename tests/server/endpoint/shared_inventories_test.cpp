/*
 * Exercises the inventories that the endpoint's shared state keeps for each player: their shape,
 * the ways stacks enter and leave, and the form in which they are sent. The setup fixes the views,
 * the slot counts and the grain. `give`, `take`, `debit` and the clicks change the slots and set a
 * mark for the player, which `take_inventory_dirty` reads and clears. `give` works only for a
 * player with a body, whereas `credit`, `restore_inventory` and `ensure_inventory` make an
 * inventory without one. `wire_stack` and `view_updates` produce what a client receives.
 */
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::transport::endpoint {
namespace {

namespace inv = orrvik_core::inventory;
using testing::basic_setup;
using testing::kDirt;
using testing::kStone;
using testing::kTorch;
using testing::make_shared_state;
using testing::player;

constexpr std::string_view kMain = inv::kMainView;

/// A setup whose main view holds `slots` slots.
SharedSetup sized(std::size_t slots) {
  auto setup = basic_setup();
  setup.main_slots = slots;
  setup.views = {{"demo:bag", 3}};
  // Differs from the grain of 1 that a stored inventory carries below, so a restore shows which of
  // the two wins.
  setup.slot_grain = 9;
  return setup;
}

TEST(Inventories, FreshSlotsTakeTheSetupsShape) {
  auto shared = make_shared_state(sized(30));
  const Slots slots = shared->fresh_slots();
  ASSERT_EQ(slots.views.size(), 2u);
  EXPECT_EQ(slots.views[0].name, kMain);
  EXPECT_EQ(slots.views[0].slots.size(), 30u);
  EXPECT_EQ(slots.views[1].name, "demo:bag");
  EXPECT_EQ(slots.items, (inv::ItemSet{kTorch}));
  EXPECT_EQ(slots.grain, 9u);
  // With no main size in the setup the view gets 28 slots, and `can_carry` then knows no limit.
  EXPECT_EQ(make_shared_state()->fresh_slots().views[0].slots.size(), 28u);
}

TEST(Inventories, GiveNeedsABodyAndMarksTheChange) {
  auto shared = make_shared_state();
  // `give` answers the units it could not place; without a body that is all 54.
  EXPECT_EQ(shared->give(player(1), kMain, std::nullopt, Stack::of(kStone, 54)), 54u);
  EXPECT_FALSE(shared->slots_of(player(1)).has_value());  // no inventory was made
  EXPECT_FALSE(shared->take_inventory_dirty(player(1)));

  shared->add_player(player(1), {});
  EXPECT_EQ(shared->give(player(1), kMain, std::nullopt, Stack::of(kStone, 54)), 0u);
  EXPECT_EQ(shared->give(player(1), kMain, 3, Stack::of(kDirt, 27)), 0u);
  // A named slot is the only one tried: the stone does not spill over to the stack it could join
  // elsewhere, and all 27 units come back.
  EXPECT_EQ(shared->give(player(1), kMain, 3, Stack::of(kStone, 27)), 27u);  // slot taken
  EXPECT_TRUE(shared->take_inventory_dirty(player(1)));
  EXPECT_FALSE(shared->take_inventory_dirty(player(1)));  // once
  EXPECT_EQ(shared->inventory_of(player(1)),
            (std::vector<Stack>{Stack::of(kStone, 54), Stack::of(kDirt, 27)}));
  // The stack only names the kind to take; its single unit sets no limit. The last argument does,
  // so 27 of the 54 stone units leave.
  EXPECT_EQ(shared->take(player(1), kMain, std::nullopt, Stack::of(kStone, 1), 27), 27u);
  // Asks for 100 and gets the 27 the slot holds: the answer is what was really taken.
  EXPECT_EQ(shared->take(player(1), kMain, 3, Stack::of(kDirt, 1), 100), 27u);
  EXPECT_TRUE(shared->take_inventory_dirty(player(1)));
  EXPECT_EQ(shared->debit(player(1), Stack::of(kStone, 1), 100), 27u);
  // 54 - 27 - 27 leaves no stone, so a further debit takes nothing and answers 0.
  EXPECT_EQ(shared->debit(player(1), Stack::of(kStone, 1), 100), 0u);
  EXPECT_TRUE(shared->take_inventory_dirty(player(1)));
  EXPECT_TRUE(shared->inventory_of(player(1)).empty());
}

TEST(Inventories, CanCarry) {
  auto unlimited = make_shared_state();
  unlimited->ensure_inventory(player(1));
  const std::vector<Stack> lots(100, Stack::of(kStone, 2430));
  EXPECT_TRUE(unlimited->can_carry(player(1), lots));  // no main size: no limit

  auto limited = make_shared_state(sized(2));
  // A player without an inventory is never told it is full, even under a setup with a limit.
  EXPECT_TRUE(limited->can_carry(player(1), lots));  // no inventory yet
  limited->ensure_inventory(player(1));
  EXPECT_FALSE(limited->can_carry(player(1), lots));
  // One slot for each material: 2430 units of stone still fit in a single slot, so two slots are
  // enough here but not for the 100 stacks above.
  EXPECT_TRUE(limited->can_carry(player(1), {Stack::of(kStone, 2430), Stack::of(kDirt, 27)}));
}

TEST(Inventories, CreditLogsWhatFitsNowhere) {
  orrvik_core::log::Capture log;
  auto shared = make_shared_state(sized(1));
  // An empty credit returns early enough that no inventory is made for the player.
  shared->credit(player(1), {});
  EXPECT_FALSE(shared->slots_of(player(1)).has_value());
  // Makes the inventory itself, with no body needed. The stone fills the only slot, so the 54
  // units of dirt have nowhere to go and are dropped with an error in the log.
  shared->credit(player(1), {Stack::of(kStone, 27), Stack::of(kDirt, 54)});
  EXPECT_EQ(shared->inventory_of(player(1)), (std::vector<Stack>{Stack::of(kStone, 27)}));
  EXPECT_TRUE(shared->take_inventory_dirty(player(1)));
  EXPECT_TRUE(log.contains("error a credited stack fitted nowhere and is lost player=" +
                           player(1).to_hex() + " units=54"));
}

TEST(Inventories, RestoreMarksForgetKeepsTheMark) {
  auto shared = make_shared_state(sized(5));
  // Built with no items and, below, another grain than the setup's; the restore must replace both
  // and keep only the contents.
  Slots stored = Slots::for_player_sized(5, {});
  stored.views[0].slots[0] = Stack::of(kStone, 27);
  stored.grain = 1;
  shared->restore_inventory(player(1), stored);
  const auto slots = shared->slots_of(player(1));
  ASSERT_TRUE(slots.has_value());
  EXPECT_EQ(slots->grain, 9u);  // taken from the setup
  EXPECT_EQ(slots->items, (inv::ItemSet{kTorch}));
  shared->ensure_inventory(player(1));  // keeps the restored one
  EXPECT_EQ(shared->inventory_of(player(1)), (std::vector<Stack>{Stack::of(kStone, 27)}));
  // Forgetting drops the slots but not the mark that the restore set, so the change can still be
  // taken afterwards.
  shared->forget_inventory(player(1));
  EXPECT_TRUE(shared->take_inventory_dirty(player(1)));
  EXPECT_FALSE(shared->slots_of(player(1)).has_value());
  shared->ensure_inventory(player(2));
  // Making an empty inventory is no change, unlike restoring one.
  EXPECT_FALSE(shared->take_inventory_dirty(player(2)));
  EXPECT_EQ(shared->all_inventories().size(), 1u);
}

TEST(Inventories, ClicksAndHands) {
  auto shared = make_shared_state(sized(30));
  shared->add_player(player(1), {});
  // Nothing is held and the slot is empty, so the click changes nothing and answers false.
  EXPECT_FALSE(shared->click_slot(player(1), kMain, 0, Click::Left, std::nullopt));  // none yet
  ASSERT_EQ(shared->give(player(1), kMain, 2, Stack::of(kStone, 54)), 0u);
  (void)shared->take_inventory_dirty(player(1));

  // Shift-left with a second view of the same name moves into the main view.
  ASSERT_EQ(shared->give(player(1), "demo:bag", 0, Stack::of(kDirt, 27)), 0u);
  EXPECT_TRUE(shared->click_slot(player(1), "demo:bag", 0, Click::ShiftLeft, "demo:bag"));
  EXPECT_TRUE(shared->take_inventory_dirty(player(1)));
  EXPECT_TRUE(shared->contents_of(player(1), "demo:bag").empty());
  EXPECT_EQ(shared->inventory_of(player(1)),
            (std::vector<Stack>{Stack::of(kStone, 54), Stack::of(kDirt, 27)}));

  shared->set_selected_slot(player(1), 2);
  EXPECT_EQ(shared->hands_of(player(1)).first, Stack::of(kStone, 54));
  EXPECT_FALSE(shared->hands_of(player(1)).second.has_value());
  shared->swap_offhand(player(1), 2);
  // The swap went through slot 2, which is the selected one, so the stone moved from the main hand
  // to the offhand.
  EXPECT_EQ(shared->hands_of(player(1)).second, Stack::of(kStone, 54));
  // Past the 30 slots of the main view. The index is accepted, and the main hand simply counts as
  // empty.
  shared->set_selected_slot(player(1), 99);
  EXPECT_FALSE(shared->hands_of(player(1)).first.has_value());

  // Pick up with a left click, take part of the held stack, give it back.
  EXPECT_TRUE(shared->click_slot(player(1), kMain, inv::kOffhandSlot, Click::Left, std::nullopt));
  const auto taken = shared->take_held(player(1), inv::TakeMode::All);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->units, 54u);
  EXPECT_FALSE(shared->return_held(player(1)));  // nothing held now
  // Puts the stack back as the held one, which is why `return_held` has something to return on the
  // next line.
  shared->untake_held(player(1), *taken);
  EXPECT_TRUE(shared->return_held(player(1)));
  EXPECT_TRUE(shared->take_inventory_dirty(player(1)));
}

TEST(Inventories, UntakeHeldLogsALostStack) {
  orrvik_core::log::Capture log;
  auto shared = make_shared_state();
  shared->untake_held(player(4), Stack::of(kStone, 5));  // no inventory: nowhere to go
  EXPECT_TRUE(log.contains("error an unclaimed drop fitted nowhere and is lost player=" +
                           player(4).to_hex() + " units=5"));
  // The mark is set even though the stack was lost and the player has no inventory.
  EXPECT_TRUE(shared->take_inventory_dirty(player(4)));
}

TEST(Inventories, WireStacksUseStoredIds) {
  auto identity = make_shared_state();
  auto setup = basic_setup();
  setup.material_map = testing::renumbering_map();
  auto renumbered = make_shared_state(std::move(setup));

  // Without a material map ids pass through unchanged. With one, an id that has no stored
  // counterpart goes out as `kUnknown` instead of under its own number.
  EXPECT_EQ(identity->wire_material(0xFFFE), 0xFFFE);
  EXPECT_EQ(renumbered->wire_material(kStone), 102);
  EXPECT_EQ(renumbered->wire_material(0xFFFE), orrvik_core::material::kUnknown);

  orrvik_core::CellMaterials cells{};
  cells[0] = kStone;
  cells[1] = kDirt;
  auto cut = Stack::of_cells(cells, 2);
  ASSERT_TRUE(cut.has_value());
  cut->detail = std::vector<std::uint8_t>{'h', 'i'};
  const auto def = renumbered->wire_stack(*cut);
  EXPECT_EQ(def.material, 102);
  EXPECT_EQ(def.units, 2u);
  // One bit for each filled cell: cells 0 and 1 give 0b11. A stack that was not cut sends 0, as
  // the last check shows.
  EXPECT_EQ(def.shape, 0b11u);
  EXPECT_EQ(def.detail, "hi");
  ASSERT_EQ(def.cells.size(), 27u);
  EXPECT_EQ(def.cells[0], 102);
  EXPECT_EQ(def.cells[1], 103);
  EXPECT_EQ(def.cells[2], 0);  // air stays air
  EXPECT_EQ(renumbered->wire_stack(Stack::of(kDirt, 27)).shape, 0u);
}

TEST(Inventories, ViewUpdatesOnePerViewWithTheHeldStack) {
  auto shared = make_shared_state(sized(2));
  // No inventory, no messages; `add_player` is what gives the player one.
  EXPECT_TRUE(shared->view_updates(player(1)).empty());
  shared->add_player(player(1), {});
  ASSERT_EQ(shared->give(player(1), kMain, 1, Stack::of(kStone, 27)), 0u);
  const auto updates = shared->view_updates(player(1));
  ASSERT_EQ(updates.size(), 2u);
  const auto& main = std::get<ServerMessage::ViewContents>(updates[0].value);
  EXPECT_EQ(main.view, kMain);
  // Empty slots are sent too, as empty entries, so that an index in the message is the index of
  // the slot.
  EXPECT_EQ(main.slots.size(), 2u);
  EXPECT_FALSE(main.slots[0].has_value());
  EXPECT_EQ(main.slots[1]->units, 27u);
  EXPECT_FALSE(main.carried.has_value());
  EXPECT_EQ(std::get<ServerMessage::ViewContents>(updates[1].value).view, "demo:bag");
}

TEST(Inventories, ToolsAndBrushes) {
  auto shared = make_shared_state();
  // The answers are numbers: 0 to place whole blocks, 1 for the chisel's "subnode" brush. Without
  // a body it is 0.
  EXPECT_EQ(shared->place_brush(player(1)), 0);  // no body
  shared->add_player(player(1), {});
  shared->select_tool(player(1), "demo:chisel");
  EXPECT_EQ(shared->place_brush(player(1)), 1);
  shared->set_dig(player(1), SubNodePos{0, 0, 0});
  shared->select_tool(player(1), "demo:nothing");  // unknown: none, and the dig ends
  // The body keeps no tool at all; the default is looked up by `resolve_tool` on each use and not
  // stored in its place.
  EXPECT_FALSE(shared->bodies()->map.at(player(1)).tool.has_value());
  EXPECT_FALSE(shared->dig_progress(player(1)).has_value());
  EXPECT_EQ(shared->place_brush(player(1)), 0);  // the default tool digs by block
  EXPECT_EQ(shared->resolve_tool(std::nullopt)->id, "demo:hand");
  EXPECT_EQ(shared->resolve_tool("demo:chisel")->id, "demo:chisel");

  auto setup = basic_setup();
  setup.default_tool.reset();
  auto bare = make_shared_state(std::move(setup));
  // Null is possible only when the setup has no default tool either, so callers must check before
  // they use the result.
  EXPECT_EQ(bare->resolve_tool("demo:nothing"), nullptr);
  bare->add_player(player(1), {});
  EXPECT_EQ(bare->place_brush(player(1)), 0);
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
