/*
 * Exercises the two adapters that change what players hold: `Carried` for stacks and `HeldTools`
 * for the digging tool. Both work on the shared state given to them, so a test drives the adapter
 * and then looks at that state: the inventory, the dig on the body or the queued messages. A
 * change to an inventory sets a dirty flag, which `take_inventory_dirty` reports and clears, so it
 * has to be read after one step before the next can be judged by itself. `give` answers how many
 * items were not placed, while `take` answers how many it removed.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "server/adapters/carried.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::adapters {
namespace {

namespace ep = transport::endpoint;
namespace inv = orrvik_core::inventory;
using inv::Stack;
using orrvik_server::testing::kDirt;
using orrvik_server::testing::kStone;
using orrvik_server::testing::make_shared_state;
using orrvik_server::testing::player;

constexpr std::string_view kMain = inv::kMainView;

/// Runs `f` on the online player's body under the players lock.
template <class F>
void with_body(ep::Shared& shared, const ep::PlayerUuid& who, F f) {
  // `at` throws for a player without a body, so the player must have been added first. A failed
  // assertion inside `f` leaves only `f`, not the test that called it.
  auto& bodies = *shared.bodies();
  std::lock_guard lock(bodies.mutex);
  f(bodies.map.at(who));
}

TEST(Carried, GiveReachesOnlyOnlinePlayersAndMarksWhatWentIn) {
  auto shared = make_shared_state();
  Carried carried(shared);
  const auto p = player(1);

  // Nobody is online yet, so the full 10 come back as not placed.
  EXPECT_EQ(carried.give(p, kMain, std::nullopt, Stack::of(kStone, 10)), 10u);
  EXPECT_FALSE(shared->slots_of(p).has_value());  // nothing made for an offline player
  EXPECT_FALSE(shared->take_inventory_dirty(p));

  shared->add_player(p, {});
  ASSERT_FALSE(shared->slots_of(p).has_value());
  // `add_player` makes no inventory; this first `give` does, and then places all 10, so 0 are left
  // over.
  EXPECT_EQ(carried.give(p, kMain, std::nullopt, Stack::of(kStone, 10)), 0u);
  EXPECT_TRUE(shared->slots_of(p).has_value());  // the default inventory, then the stack
  EXPECT_TRUE(shared->take_inventory_dirty(p));

  // A slot takes the whole stack or nothing; nothing placed marks nothing.
  EXPECT_EQ(carried.give(p, kMain, 0, Stack::of(kDirt, 4)), 4u);
  EXPECT_FALSE(shared->take_inventory_dirty(p));
  // Slot 0 already holds the stone, so the dirt was refused there; slot 2 is empty and takes all
  // 4.
  EXPECT_EQ(carried.give(p, kMain, 2, Stack::of(kDirt, 4)), 0u);
  EXPECT_TRUE(shared->take_inventory_dirty(p));
  EXPECT_EQ(carried.give(p, "demo:nowhere", std::nullopt, Stack::of(kDirt, 4)), 4u);
  EXPECT_FALSE(shared->take_inventory_dirty(p));

  // The list follows slot order and leaves out empty slots: stone from 0, then dirt from 2, with
  // no entry for slot 1.
  EXPECT_EQ(carried.contents(p, kMain),
            (std::vector<Stack>{Stack::of(kStone, 10), Stack::of(kDirt, 4)}));
  EXPECT_TRUE(carried.contents(p, "demo:nowhere").empty());
  EXPECT_TRUE(carried.contents(player(2), kMain).empty());
}

TEST(Carried, TakeAnswersWhatWasRemovedAndMarksOnlyARemoval) {
  auto shared = make_shared_state();
  Carried carried(shared);
  const auto p = player(1);
  shared->add_player(p, {});
  ASSERT_EQ(carried.give(p, kMain, 3, Stack::of(kStone, 5)), 0u);
  (void)shared->take_inventory_dirty(p);

  // The stack passed in says which item to look for, and its count of 1 sets no limit; the last
  // argument is how many to remove at most.
  EXPECT_EQ(carried.take(p, kMain, std::nullopt, Stack::of(kDirt, 1), 9), 0u);
  EXPECT_FALSE(shared->take_inventory_dirty(p));
  EXPECT_EQ(carried.take(p, kMain, 0, Stack::of(kStone, 1), 9), 0u);  // another slot
  // Slot 3 starts with 5 stones: 2 are taken here, then a request for 100 gets the 3 that remain.
  EXPECT_EQ(carried.take(p, kMain, 3, Stack::of(kStone, 1), 2), 2u);
  EXPECT_EQ(carried.take(p, kMain, std::nullopt, Stack::of(kStone, 1), 100), 3u);
  EXPECT_TRUE(shared->take_inventory_dirty(p));

  // No online check: the inventory the table holds is used.
  ASSERT_EQ(carried.give(p, kMain, std::nullopt, Stack::of(kDirt, 2)), 0u);
  shared->remove_player(p);
  // `remove_player` leaves the inventory in the table, so the 2 dirt can still be taken; player 9
  // has none and gives 0.
  EXPECT_EQ(carried.take(p, kMain, std::nullopt, Stack::of(kDirt, 1), 5), 2u);
  EXPECT_EQ(carried.take(player(9), kMain, std::nullopt, Stack::of(kDirt, 1), 5), 0u);
}

TEST(Carried, HeldAndSlotReadTheInventoryByExactNameAndIndex) {
  auto shared = make_shared_state();
  Carried carried(shared);
  const auto p = player(1);
  EXPECT_EQ(carried.held(p), std::nullopt);
  shared->add_player(p, {});
  ASSERT_EQ(carried.give(p, kMain, 0, Stack::of(kStone, 3)), 0u);
  // 27 is the last slot of the main view, so it can be selected below, while 28 is past the end
  // and reads as empty.
  ASSERT_EQ(carried.give(p, kMain, 27, Stack::of(kDirt, 6)), 0u);

  EXPECT_EQ(carried.held(p), Stack::of(kStone, 3));  // never selected: slot 0
  shared->set_selected_slot(p, 27);
  EXPECT_EQ(carried.held(p), Stack::of(kDirt, 6));
  shared->set_selected_slot(p, 5);
  EXPECT_EQ(carried.held(p), std::nullopt);  // an empty slot
  shared->set_selected_slot(p, 28);
  EXPECT_EQ(carried.held(p), std::nullopt);  // the view's slot count

  EXPECT_EQ(carried.slot(p, kMain, 27), Stack::of(kDirt, 6));
  EXPECT_EQ(carried.slot(p, kMain, 1), std::nullopt);
  EXPECT_EQ(carried.slot(p, kMain, 28), std::nullopt);
  // View names are matched with case, so this one is unknown even though slot 0 of the main view
  // holds stone.
  EXPECT_EQ(carried.slot(p, "PLAYER:main", 0), std::nullopt);
  EXPECT_EQ(carried.slot(player(2), kMain, 0), std::nullopt);
}

TEST(HeldTools, SetToolNeedsARegisteredToolAndAnOnlinePlayerAndStopsTheDig) {
  auto shared = make_shared_state();
  HeldTools tools(shared);
  const auto p = player(1);
  EXPECT_EQ(tools.tool(p), std::nullopt);
  // The chisel is a registered tool, so the refusal comes from the player being offline, and it
  // must not put the player online.
  EXPECT_FALSE(tools.set_tool(p, "demo:chisel"));  // not online
  EXPECT_FALSE(shared->is_online(p));

  shared->add_player(p, {});
  EXPECT_TRUE(tools.set_tool(p, "demo:chisel"));
  EXPECT_EQ(tools.tool(p), "demo:chisel");
  shared->set_dig(p, orrvik_core::SubNodePos{1, 2, 3});
  with_body(*shared, p, [](const ep::PlayerSim& b) { ASSERT_TRUE(b.dig.has_value()); });

  EXPECT_FALSE(tools.set_tool(p, "demo:spoon"));  // unregistered: nothing changes
  EXPECT_EQ(tools.tool(p), "demo:chisel");
  with_body(*shared, p, [](const ep::PlayerSim& b) { EXPECT_TRUE(b.dig.has_value()); });

  EXPECT_TRUE(tools.set_tool(p, "demo:chisel"));  // the same tool still stops the dig
  with_body(*shared, p, [](const ep::PlayerSim& b) { EXPECT_FALSE(b.dig.has_value()); });

  // The call before cleared the dig, so it is set again to show that going back to a bare hand
  // clears it too.
  shared->set_dig(p, orrvik_core::SubNodePos{1, 2, 3});
  EXPECT_TRUE(tools.set_tool(p, std::nullopt));  // a bare hand
  EXPECT_EQ(tools.tool(p), std::nullopt);
  with_body(*shared, p, [](const ep::PlayerSim& b) { EXPECT_FALSE(b.dig.has_value()); });
}

TEST(HeldTools, TheClientHearsTheToolAModSetsFlaggedInItsTable) {
  auto setup = orrvik_server::testing::basic_setup();
  setup.tool_defs = {{"demo:hand", "Hand", "block", true}, {"demo:chisel", "Chisel", "subnode", false}};
  auto shared = make_shared_state(std::move(setup));
  HeldTools tools(shared);
  const auto p = player(1);
  shared->add_player(p, {});
  (void)shared->take_entity_messages(p);

  /// The held flags of the one tool table sent to the player since the last look.
  const auto flags_sent = [&] {
    // Other messages are skipped. A second table would find `flags` already filled and fail the
    // check, which works because the set-up has two tools. An empty result means that no table was
    // sent.
    std::vector<bool> flags;
    for (auto& message : shared->take_entity_messages(p)) {
      const auto* table = std::get_if<orrvik_core::proto::ServerMessage::ToolTable>(&message.value);
      if (table == nullptr) continue;
      EXPECT_TRUE(flags.empty()) << "one table per change";
      for (const auto& def : table->tools) flags.push_back(def.default_);
    }
    return flags;
  };
  ASSERT_TRUE(tools.set_tool(p, "demo:chisel"));
  // The flags follow the order of `tool_defs`, hand then chisel, so setting the chisel moves the
  // flag from the first place to the second.
  EXPECT_EQ(flags_sent(), (std::vector<bool>{false, true}));
  ASSERT_TRUE(tools.set_tool(p, std::nullopt));  // a bare hand digs with the default tool
  EXPECT_EQ(flags_sent(), (std::vector<bool>{true, false}));
  ASSERT_FALSE(tools.set_tool(p, "demo:spoon"));  // refused: nothing is sent
  EXPECT_TRUE(flags_sent().empty());
}

}  // namespace
}  // namespace orrvik_server::adapters
