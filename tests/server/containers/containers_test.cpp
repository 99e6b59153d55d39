// The container table and its service handle: making, opening and closing against a
// player's inventory, filling and drawing on whichever view holds the slots, removal,
// listing, the pending marks and the answers of a poisoned lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "server/containers/containers.h"
#include "server/containers/shared.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::containers {
namespace {

namespace support = orrvik_server::testing;
using orrvik_core::inventory::Slots;

Stack stone(std::uint32_t units) {
  return Stack::of(support::kStone, units);
}
Stack dirt(std::uint32_t units) {
  return Stack::of(support::kDirt, units);
}

// Two players are online with inventories, and the service and the tests work on the same table
// and endpoint, so a test can check through `table_` or `endpoint_` what a service call changed.
class ContainerServiceTest : public ::testing::Test {
 protected:
  ContainerServiceTest() {
    for (const PlayerUuid& player : {a_, b_}) {
      endpoint_->add_player(player, {0, 1, 0});
      endpoint_->ensure_inventory(player);
    }
    // Joining marks nothing here, but start every test from a clean mark.
    endpoint_->take_inventory_dirty(a_);
    endpoint_->take_inventory_dirty(b_);
  }

  /// The views named `name` in the player's inventory.
  std::size_t views_named(const PlayerUuid& player, std::string_view name) {
    const auto slots = endpoint_->slots_of(player);
    if (!slots) return 0;
    return static_cast<std::size_t>(std::ranges::count(slots->views, name, &View::name));
  }

  // Drains the marks: the answer holds the names to store and the names to delete since the last
  // call. The temporary guard is dropped when the statement ends, so the service can lock the
  // table again.
  Pending pending() { return (*table_->lock())->take_pending(); }

  std::shared_ptr<transport::endpoint::Shared> endpoint_ = support::make_shared_state();
  SharedContainers table_ = std::make_shared<orrvik_core::Poisonable<Containers>>();
  // Built from the two members above, so it has to stay below them: members are initialised in
  // order of declaration.
  Shared service_{table_, endpoint_};
  PlayerUuid a_ = support::player(1);
  PlayerUuid b_ = support::player(2);
};

TEST_F(ContainerServiceTest, EnsureKeepsTheFirstSize) {
  // `ensure` answers true only for a container it made. The second call changes nothing, so the
  // size stays 3 and not 9.
  EXPECT_TRUE(service_.ensure("chest", 3));
  EXPECT_FALSE(service_.ensure("chest", 9));
  EXPECT_EQ(service_.slots("chest").size(), 3u);
  EXPECT_EQ(pending(), (Pending{{"chest"}, {}}));
}

TEST_F(ContainerServiceTest, OneHolderAtATime) {
  ASSERT_TRUE(service_.ensure("chest", 4));
  ASSERT_EQ(service_.give("chest", 1, stone(27)), 27u);
  // Drops the marks set so far, so that the check further down sees only what opening does.
  pending();

  EXPECT_TRUE(service_.open("chest", a_));
  EXPECT_TRUE(endpoint_->take_inventory_dirty(a_));
  EXPECT_TRUE(service_.open("chest", a_));  // again: still true, still one view
  EXPECT_EQ(views_named(a_, "chest"), 1u);
  EXPECT_FALSE(service_.open("chest", b_));
  EXPECT_FALSE(endpoint_->take_inventory_dirty(b_));
  EXPECT_EQ(views_named(b_, "chest"), 0u);
  EXPECT_EQ(service_.holder("chest"), a_);

  // Held: removal is refused and the container stays; B cannot close it.
  EXPECT_TRUE(service_.remove("chest").empty());
  EXPECT_EQ(service_.names(""), (std::vector<std::string>{"chest"}));
  EXPECT_FALSE(service_.close("chest", b_));
  EXPECT_EQ(service_.holder("chest"), a_);
  EXPECT_EQ(pending(), (Pending{}));  // opening marks nothing for saving

  EXPECT_TRUE(service_.close("chest", a_));
  EXPECT_EQ(views_named(a_, "chest"), 0u);
  EXPECT_EQ(service_.holder("chest"), std::nullopt);
  EXPECT_EQ(pending(), (Pending{{"chest"}, {}}));
  EXPECT_EQ(service_.slots("chest")[1], stone(27));
  EXPECT_FALSE(service_.close("chest", a_));  // no longer held
}

TEST_F(ContainerServiceTest, AContainerNamedLikeAViewOfThePlayerIsNotOpened) {
  ASSERT_TRUE(service_.ensure("player:main", 2));
  // This `give` answers what did not fit, so 0 means that all 27 units were placed, whereas
  // `service_.give` answers the units it placed.
  ASSERT_EQ(endpoint_->give(a_, "player:main", 0, stone(27)), 0u);
  // Closing finds the view by name and takes the first match, so with two views called
  // `player:main` it could carry off the player's own slots. The open is refused instead.
  EXPECT_FALSE(service_.open("player:main", a_));
  EXPECT_EQ(service_.holder("player:main"), std::nullopt);
  EXPECT_EQ(views_named(a_, "player:main"), 1u);
  // The container and the player's own view stay apart.
  EXPECT_EQ(service_.give("player:main", std::nullopt, dirt(27)), 27u);
  EXPECT_EQ(endpoint_->slots_of(a_)->find("player:main")->slots[0], stone(27));
  EXPECT_EQ(service_.slots("player:main"), (std::vector<std::optional<Stack>>{dirt(27), {}}));
}

TEST_F(ContainerServiceTest, PlayersWhoAreNotOnlineAreRefused) {
  ASSERT_TRUE(service_.ensure("chest", 2));
  const PlayerUuid absent = support::player(9);
  // A player without an inventory has nowhere to put the view, so the open fails and the container
  // must stay free.
  EXPECT_FALSE(service_.open("chest", absent));
  EXPECT_EQ(service_.holder("chest"), std::nullopt);
  EXPECT_FALSE(service_.open("missing", a_));
}

TEST_F(ContainerServiceTest, AHeldContainerIsReadAndChangedInTheHoldersView) {
  ASSERT_TRUE(service_.ensure("chest", 3));
  ASSERT_TRUE(service_.open("chest", a_));
  endpoint_->take_inventory_dirty(a_);
  pending();

  EXPECT_EQ(service_.give("chest", std::nullopt, stone(54)), 54u);
  EXPECT_TRUE(endpoint_->take_inventory_dirty(a_));
  EXPECT_EQ(endpoint_->slots_of(a_)->find("chest")->slots[0], stone(54));
  EXPECT_EQ(service_.slots("chest"), (std::vector<std::optional<Stack>>{stone(54), {}, {}}));

  // The stack passed to `take` only names the kind; its own unit count is ignored and the last
  // argument is the limit: 27 of the 54 units go and 27 stay.
  EXPECT_EQ(service_.take("chest", std::nullopt, stone(1), 27), 27u);
  EXPECT_TRUE(endpoint_->take_inventory_dirty(a_));
  EXPECT_EQ(endpoint_->slots_of(a_)->find("chest")->slots[0], stone(27));
  EXPECT_EQ(pending(), (Pending{}));  // the table's own copy is not involved while held

  // The holder is sent every view, the container's among them.
  const auto updates = endpoint_->view_updates(a_);
  const auto shown = std::ranges::find_if(updates, [](const auto& message) {
    const auto* contents =
        std::get_if<orrvik_core::proto::ServerMessage::ViewContents>(&message.value);
    return contents != nullptr && contents->view == "chest";
  });
  ASSERT_NE(shown, updates.end());

  // What the player did to the view comes back with the close.
  ASSERT_TRUE(service_.close("chest", a_));
  // While the container was held, these changes were made in the view alone. The close hands them
  // back to the table: 54 given less 27 taken.
  EXPECT_EQ(service_.slots("chest"), (std::vector<std::optional<Stack>>{stone(27), {}, {}}));
}

TEST_F(ContainerServiceTest, GiveAndTakeTable) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> slot;
    Stack stack;
    std::uint32_t expected;
  };
  // The container: slot 0 stone 27, slot 1 dirt 27, slot 2 empty (3 slots).
  const Case gives[] = {
      {"slot equal to the size places nothing", 3, stone(27), 0},
      {"far past the size places nothing", 1000, stone(27), 0},
      {"into a slot of another kind places nothing", 1, stone(27), 0},
      {"into an empty slot", 2, stone(27), 27},
      {"anywhere merges into the equal stack first", std::nullopt, dirt(27), 27},
      {"more than the room answers what fit", std::nullopt, stone(6000), 2430 * 2 - 27},
  };
  // The calls change the slots, so a case starts from a fresh table. It is assigned into the
  // existing object because `service_` points to that one.
  for (const Case& c : gives) {
    SCOPED_TRACE(c.what);
    Containers fresh;
    *table_->lock().value() = std::move(fresh);
    ASSERT_TRUE(service_.ensure("chest", 3));
    ASSERT_EQ(service_.give("chest", 0, stone(27)), 27u);
    ASSERT_EQ(service_.give("chest", 1, dirt(27)), 27u);
    // In the last case slot 0 has room for 2430 - 27 = 2403 units and the empty slot for 2430,
    // which makes 4833 of the 6000; the dirt in slot 1 takes none.
    EXPECT_EQ(service_.give("chest", c.slot, c.stack), c.expected);
    std::uint32_t total = 0;
    for (const auto& s : service_.slots("chest")) total += s ? s->units : 0;
    // The 54 units placed above plus the answer must equal what the slots hold, so a wrong answer
    // shows up as units lost or made.
    EXPECT_EQ(total, 54 + c.expected);
  }
  const Case takes[] = {
      {"a slot holding another kind takes nothing", 1, stone(1), 0},
      {"a slot past the size takes nothing", 3, stone(1), 0},
      {"from one slot", 0, stone(1), 27},
      {"from every slot, at most the asked units", std::nullopt, dirt(1), 27},
  };
  for (const Case& c : takes) {
    SCOPED_TRACE(c.what);
    *table_->lock().value() = Containers{};
    ASSERT_TRUE(service_.ensure("chest", 3));
    ASSERT_EQ(service_.give("chest", 0, stone(27)), 27u);
    ASSERT_EQ(service_.give("chest", 1, dirt(27)), 27u);
    // Asks for 100 units where at most 27 of the kind are present, so the answer is what was
    // taken, not what was asked for.
    EXPECT_EQ(service_.take("chest", c.slot, c.stack, 100), c.expected);
    const auto slots = service_.slots("chest");
    // What was not asked for is untouched.
    if (c.expected == 0) {
      EXPECT_EQ(slots, (std::vector<std::optional<Stack>>{stone(27), dirt(27), {}}));
    }
  }
  EXPECT_EQ(service_.give("nothing", std::nullopt, stone(27)), 0u);
  EXPECT_EQ(service_.take("nothing", std::nullopt, stone(27), 27), 0u);
  EXPECT_TRUE(service_.slots("nothing").empty());
}

TEST_F(ContainerServiceTest, TakeMatchesTheKindExactly) {
  ASSERT_TRUE(service_.ensure("chest", 2));
  Stack tagged = stone(27);
  // The detail is part of the kind: both slots hold 27 stone, but `take` with a plain stack passes
  // over this one and empties only slot 1.
  tagged.detail = std::vector<std::uint8_t>{1, 2};
  ASSERT_EQ(service_.give("chest", 0, tagged), 27u);
  ASSERT_EQ(service_.give("chest", 1, stone(27)), 27u);
  EXPECT_EQ(service_.take("chest", std::nullopt, stone(1), 100), 27u);
  EXPECT_EQ(service_.slots("chest"), (std::vector<std::optional<Stack>>{tagged, {}}));
}

TEST_F(ContainerServiceTest, RemoveAnswersTheOccupiedSlotsInOrder) {
  ASSERT_TRUE(service_.ensure("kiln", 6));
  ASSERT_EQ(service_.give("kiln", 5, dirt(27)), 27u);
  // Slot 5 is filled before slot 2, so the answer below shows slot order and not the order of
  // filling, with the empty slots left out.
  ASSERT_EQ(service_.give("kiln", 2, stone(9)), 9u);
  pending();
  EXPECT_EQ(service_.remove("kiln"), (std::vector<Stack>{stone(9), dirt(27)}));
  EXPECT_TRUE(service_.names("").empty());
  EXPECT_TRUE(service_.remove("kiln").empty());
  EXPECT_EQ(pending(), (Pending{{}, {"kiln"}}));
}

TEST_F(ContainerServiceTest, NamesByPrefixInBytewiseOrder) {
  // Names are compared as unsigned bytes: `Z` (0x5a) comes before `k` (0x6b), and 0xc3 comes last.
  // `kiln:1` sorts before `kilnx` because `:` (0x3a) is below `x` (0x78).
  for (const char* name : {"kilnx", "kiln:2", "kil", "kiln:1", "\xc3\xa9", "Z"}) {
    ASSERT_TRUE(service_.ensure(name, 1));
  }
  EXPECT_EQ(service_.names("kiln:"), (std::vector<std::string>{"kiln:1", "kiln:2"}));
  EXPECT_EQ(service_.names(""),
            (std::vector<std::string>{"Z", "kil", "kiln:1", "kiln:2", "kilnx", "\xc3\xa9"}));
  EXPECT_TRUE(service_.names("q").empty());
}

TEST_F(ContainerServiceTest, APoisonedLockAnswersEmpty) {
  ASSERT_TRUE(service_.ensure("chest", 2));
  ASSERT_TRUE(service_.open("chest", a_));
  endpoint_->take_inventory_dirty(a_);
  try {
    // The guard needs a name so that it is still held at the throw; its destruction while the
    // exception unwinds is what poisons the lock.
    auto held = table_->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(service_.ensure("other", 2));
  EXPECT_FALSE(service_.open("chest", a_));
  EXPECT_FALSE(service_.close("chest", a_));
  EXPECT_TRUE(service_.slots("chest").empty());
  EXPECT_EQ(service_.give("chest", std::nullopt, stone(27)), 0u);
  EXPECT_EQ(service_.take("chest", std::nullopt, stone(27), 27), 0u);
  EXPECT_TRUE(service_.remove("chest").empty());
  EXPECT_EQ(service_.holder("chest"), std::nullopt);
  EXPECT_TRUE(service_.names("").empty());
  EXPECT_EQ(close_held(*table_, *endpoint_, a_), 0u);
  // Once the table cannot be locked, no call above may touch the inventory, so the view stays with
  // the player and its contents are not lost.
  EXPECT_FALSE(endpoint_->take_inventory_dirty(a_));
  EXPECT_EQ(views_named(a_, "chest"), 1u);  // nothing changed
}

TEST_F(ContainerServiceTest, CloseHeldReturnsEveryViewOfThePlayer) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(service_.ensure(name, 1));
  ASSERT_TRUE(service_.open("a", a_));
  ASSERT_TRUE(service_.open("c", a_));
  ASSERT_TRUE(service_.open("b", b_));
  endpoint_->take_inventory_dirty(a_);
  EXPECT_EQ((*table_->lock())->held_by(a_), (std::vector<std::string>{"a", "c"}));
  // Answers the number of containers it closed, here `a` and `c`. The one held by the other player
  // is left alone, and a second call finds nothing.
  EXPECT_EQ(close_held(*table_, *endpoint_, a_), 2u);
  EXPECT_TRUE(endpoint_->take_inventory_dirty(a_));
  EXPECT_EQ(views_named(a_, "a") + views_named(a_, "c"), 0u);
  EXPECT_EQ(service_.holder("b"), b_);
  EXPECT_EQ(close_held(*table_, *endpoint_, a_), 0u);
}

// The table alone: the parts the handle does not reach.
TEST(ContainerTable, CloseWithoutTheViewGivesEmptySlotsOfItsSize) {
  Containers table;
  const PlayerUuid a = support::player(1);
  // The line break in the name must reach the log as the text `\x0a`, so that a name cannot start
  // a log line of its own.
  ASSERT_TRUE(table.ensure("chest\n", 2));
  std::vector<View> views;
  ASSERT_TRUE(table.open("chest\n", a, views));
  table.take_pending();
  std::vector<View> without;  // the view is gone from the inventory
  {
    orrvik_core::log::Capture capture;
    // False tells that no view was found, yet the container is released all the same, with two
    // empty slots. Otherwise it would stay held by a player who no longer has its view.
    EXPECT_FALSE(table.close("chest\n", a, without));
    EXPECT_EQ(capture.count("a container came back without its view"), 1u);
    EXPECT_TRUE(capture.contains("container=chest\\x0a"));
  }
  const Container* chest = table.find("chest\n");
  ASSERT_NE(chest, nullptr);
  EXPECT_EQ(chest->holder, std::nullopt);
  ASSERT_TRUE(chest->view.has_value());
  EXPECT_EQ(chest->view->name, "chest\n");
  EXPECT_EQ(chest->view->slots, std::vector<std::optional<Stack>>(2));
  // Saved again, and it opens again.
  EXPECT_EQ(table.take_pending(), (Pending{{"chest\n"}, {}}));
  std::vector<View> fresh;
  EXPECT_TRUE(table.open("chest\n", a, fresh));
}

TEST(ContainerTable, CloseTakesTheFirstViewOfTheNameAndItsSize) {
  Containers table;
  const PlayerUuid a = support::player(1);
  ASSERT_TRUE(table.ensure("chest", 2));
  std::vector<View> views{{"player:main", {}}};
  ASSERT_TRUE(table.open("chest", a, views));
  ASSERT_EQ(views.size(), 2u);
  views[1].slots.resize(5);  // the size follows what comes back
  views.push_back({"after", {}});
  EXPECT_TRUE(table.close("chest", a, views));
  // Only the container's view is erased: `after` moves up from index 2 to 1.
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].name, "after");
  EXPECT_EQ(table.find("chest")->size, 5u);
  EXPECT_EQ(table.find("chest")->view->slots.size(), 5u);
}

TEST(ContainerTable, MarksAcrossRemovalRestoreAndMarkAll) {
  Containers table;
  // Restoring sets no mark, so loading does not cause a save. The size is the number of slots in
  // the view, here 4.
  table.restore("old", View{"old", std::vector<std::optional<Stack>>(4)});
  EXPECT_EQ(table.find("old")->size, 4u);
  EXPECT_EQ(table.take_pending(), (Pending{}));

  // Removed and made again before the flush: stored, not deleted.
  ASSERT_TRUE(table.remove("old").has_value());
  // The latest act decides which list a name is in, so `old` moves from the deletions to the names
  // to store.
  ASSERT_TRUE(table.ensure("old", 1));
  EXPECT_EQ(table.take_pending(), (Pending{{"old"}, {}}));

  ASSERT_TRUE(table.ensure("new", 1));
  ASSERT_TRUE(table.remove("new").has_value());
  // `new` was made and removed between two drains, and is still listed for deletion, not dropped
  // from both lists.
  EXPECT_EQ(table.take_pending(), (Pending{{}, {"new"}}));

  table.restore("b", View{"b", {}});
  table.mark_all();
  // Marks come out in name order: `old` was made first but follows `b`. `new` is absent because it
  // was removed.
  EXPECT_EQ(table.take_pending(), (Pending{{"b", "old"}, {}}));
  EXPECT_EQ(table.take_pending(), (Pending{}));
}

}  // namespace
}  // namespace orrvik_server::containers
