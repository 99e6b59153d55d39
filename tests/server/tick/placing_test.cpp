// The placing phase: placements planned against the inventory, the cells and the bodies,
// written with their BlockEdits, the refusals with their exact notices, and uses answered
// with the default wording when no mod handles them.
#include <gtest/gtest.h>

#include <bit>

#include "core/base/log.h"
#include "server/ent/population.h"
#include "tests/server/tick/player_fixture.h"

namespace orrvik_server::tick::testing {
namespace {

constexpr std::array<std::int8_t, 3> kTop = {0, 1, 0};

class PlacingPhase : public PlayerTickTest {
 protected:
  void SetUp() override {
    PlayerTickTest::SetUp();
    player_on_the_floor();
  }
  void place(SubNodePos at, MaterialId material, std::uint32_t mask = 0,
             const PlayerUuid& who = player(1)) {
    ASSERT_TRUE(shared_->queue_placement(
        ep::PlacementRequest{who, at, kTop, material, mask, std::nullopt, {}}));
  }
  void run() { placing_phase(*context_, world(), working_, 1); }
  std::vector<std::string> notices() { return shared_->take_notices(player(1)); }
};

TEST_F(PlacingPhase, ABlockOnTheFloorIsWrittenChargedAndSentToTheDomain) {
  give(player(1), Stack::of(kStone, 30));
  place({4, 0, 1}, kStone);  // the bottom cell of block (1, 0, 0), on the floor's top face
  run();
  EXPECT_TRUE(notices().empty());
  const auto edits = block_edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].edit, (Edit{Edit::Block{{1, 0, 0}, kStone}}));
  EXPECT_EQ(edits[0].by, player(1));
  EXPECT_EQ(units_of(player(1), kStone), 3u);
  EXPECT_EQ(working_.edited_blocks,
            (std::vector<std::pair<std::string, BlockPos>>{{"overworld", {1, 0, 0}}}));
  auto ponds = ponds_->read();
  ASSERT_TRUE(ponds.has_value());
  EXPECT_TRUE((*ponds)->find("overworld")->solver.dirty.contains(BlockPos{1, 0, 0}));
}

TEST_F(PlacingPhase, TooFewUnitsFillTheFirstCellsInFillOrder) {
  give(player(1), Stack::of(kStone, 10));
  place({4, 0, 1}, kStone);
  run();
  const auto edits = block_edits();
  ASSERT_EQ(edits.size(), 1u);
  const auto& partial = std::get<Edit::Partial>(edits[0].edit.value);
  EXPECT_EQ(partial.material, kStone);
  EXPECT_EQ(std::popcount(partial.mask), 10);
  EXPECT_EQ(partial.mask & 0x1C0E07u, 0x1C0E07u);  // the bottom layer first
  EXPECT_EQ(units_of(player(1), kStone), 0u);
}

TEST_F(PlacingPhase, RefusalsTellTheirWordsAndWriteNothing) {
  give(player(1), Stack::of(kStone, 27));
  give(player(1), Stack::of(kTorch, 27));
  give(player(1), Stack::of(kStatue, 26));
  const struct {
    const char* what;
    SubNodePos at;
    MaterialId material;
    std::uint32_t mask;
    std::string told;
  } cases[] = {
      {"not carried", {4, 0, 1}, kDirt, 0, "you are not carrying any of that"},
      {"an item", {4, 0, 1}, kTorch, 0, "that is not something you can build with"},
      {"out of reach", {4, 0, 100}, kStone, 0, "that is too far away"},
      {"on the player", {10, 0, 10}, kStone, 0, "someone is standing there"},
      {"into the floor", {4, -2, 1}, kStone, 0, "there is already something there"},
      {"whole, too few", {4, 0, 1}, kStatue, 0, "you are not carrying any of that"},
      {"whole, in part",
       {4, 0, 1},
       kStatue,
       0x7,
       "that is one piece; it goes down whole or not at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place(c.at, c.material, c.mask);
    run();
    EXPECT_EQ(notices(), std::vector<std::string>{c.told});
  }
  EXPECT_TRUE(block_edits().empty());
  EXPECT_EQ(units_of(player(1), kStone), 27u);
}

// A masked request names a cut stack: exactly that stack is counted and charged, and
// loose material of the same kind does not stand in for it.
TEST_F(PlacingPhase, AMaskedRequestPlacesFromTheCutStackOfThatMask) {
  using orrvik_core::inventory::StackShape;
  constexpr std::uint32_t kBottom = 0x1C0E07;  // the nine cells with y = 0
  const Stack cut = Stack::of(kStone, 18, StackShape::cut(kBottom));
  const auto carried = [&](const Stack& kind) {
    return orrvik_core::inventory::units_of_exactly(shared_->inventory_of(player(1)), kind.kind());
  };
  give(player(1), Stack::of(kStone, 27));
  place({4, 0, 1}, kStone, 0x7);  // a cut of three cells, carried only loose
  run();
  EXPECT_EQ(notices(), std::vector<std::string>{"you are not carrying any of that"});
  EXPECT_TRUE(block_edits().empty());

  give(player(1), cut);
  place({4, 0, 1}, kStone, kBottom | 0xF8000000u);  // bits above the cells do not count
  run();
  EXPECT_TRUE(notices().empty());
  const auto edits = block_edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].edit, (Edit{Edit::Partial{{1, 0, 0}, kStone, kBottom}}));
  EXPECT_EQ(carried(cut), 9u);
  EXPECT_EQ(carried(Stack::of(kStone, 1)), 27u);
}

TEST_F(PlacingPhase, ASingleCellBrushMeetsTheCellItAims) {
  give(player(1), Stack::of(kStone, 27));
  shared_->select_tool(player(1), "demo:chisel");
  place({4, -1, 1}, kStone);  // the floor's top cell
  run();
  EXPECT_EQ(notices(), std::vector<std::string>{"there is already something there"});
  place({4, 0, 1}, kStone);
  run();
  const auto edits = block_edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].edit, (Edit{Edit::SubNode{{4, 0, 1}, kStone}}));
  EXPECT_EQ(units_of(player(1), kStone), 26u);
}

TEST_F(PlacingPhase, AWholeMaterialLandsOnTheClickedBlock) {
  give(player(1), Stack::of(kStatue, 27));
  place({4, 0, 1}, kStatue);  // clicked the floor block (1, -1, 0): its top layer is full
  run();
  EXPECT_TRUE(notices().empty());
  const auto edits = block_edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].edit, (Edit{Edit::Block{{1, 0, 0}, kStatue}}));
  EXPECT_EQ(units_of(player(1), kStatue), 0u);
}

TEST_F(PlacingPhase, AWholeMaterialSweepsTheRemainsOfALowBlock) {
  // A block whose cells lie in its bottom layer only: the statue replaces it.
  put({1, 0, 0}, orrvik_core::BlockValue(orrvik_core::block::Partial{kDirt, 0x3}));
  give(player(1), Stack::of(kStatue, 27));
  orrvik_core::log::Capture capture;
  place({4, 1, 1}, kStatue);  // on the top face of block (1, 0, 0)
  run();
  EXPECT_TRUE(
      capture.contains("sweeping a partial block's remains to lay a whole material cells=2"));
  const auto edits = block_edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].edit, (Edit{Edit::Block{{1, 0, 0}, kStatue}}));
}

TEST_F(PlacingPhase, CardCellsNeitherStopAPlacementNorSurviveIt) {
  put({1, 0, 0}, orrvik_core::BlockValue(orrvik_core::block::Partial{kFlower, 0x1}));
  give(player(1), Stack::of(kStone, 27));
  place({4, 0, 1}, kStone);
  run();
  EXPECT_TRUE(notices().empty());
  const auto edits = block_edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].edit, (Edit{Edit::Block{{1, 0, 0}, kStone}}));
}

TEST_F(PlacingPhase, RequestsOfAPlayerWithoutABodyAreDroppedSilently) {
  // Player 5 never joined: no domain, no reach. Nothing may land in "overworld".
  give(player(1), Stack::of(kStone, 27));
  place({4, 0, 1}, kStone, 0, player(5));
  ASSERT_TRUE(shared_->queue_use(player(5), SubNodePos{4, -1, 1}));
  shared_->credit(player(5), {Stack::of(kStone, 27)});
  run();
  EXPECT_TRUE(block_edits().empty());
  EXPECT_TRUE(shared_->take_notices(player(5)).empty());
  EXPECT_EQ(cells_at({1, 0, 0})[0], 0);
}

TEST_F(PlacingPhase, UsesWithoutModsTellTheDefaultWordingForTheHand) {
  const struct {
    const char* what;
    std::optional<Stack> hand;
    std::optional<SubNodePos> at;
    std::vector<std::string> told;
  } cases[] = {
      {"empty hand, empty cell",
       std::nullopt,
       SubNodePos{4, 2, 1},
       {"nothing selected to build with"}},
      {"empty hand, stone", std::nullopt, SubNodePos{4, -1, 1}, {"nothing selected to build with"}},
      {"empty hand, nowhere", std::nullopt, std::nullopt, {"nothing selected to build with"}},
      {"an item, stone",
       Stack::of(kTorch, 27),
       SubNodePos{4, -1, 1},
       {"that is not something you can build with"}},
      {"a block, stone", Stack::of(kStone, 3), SubNodePos{4, -1, 1}, {}},
      {"a block, empty cell", Stack::of(kStone, 3), SubNodePos{4, 2, 1}, {}},
      {"too far", Stack::of(kStone, 3), SubNodePos{4, -1, 100}, {"that is too far away"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shared_->forget_inventory(player(1));
    if (c.hand) give(player(1), *c.hand);
    ASSERT_TRUE(shared_->queue_use(player(1), c.at));
    run();
    EXPECT_EQ(notices(), c.told);
  }
}

TEST_F(PlacingPhase, ThePlaceHookRefusesInItsOwnWordsOrTheEnginesOrCancelsSilently) {
  with_mod(R"(
game.register_on_place(function(e)
  if e.x == 1 then return false end
  if e.x == 2 then return "not on my lawn" end
  if e.x == 3 then return "" end
  if e.x == 5 then error("place broke") end
end)
)");
  give(player(1), Stack::of(kStone, 54));
  const struct {
    std::int32_t cell_x;
    std::vector<std::string> told;
  } cases[] = {
      {4, {"you cannot build there"}},
      {7, {"not on my lawn"}},
      {10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell_x);
    place({c.cell_x, 0, 1}, kStone);
    run();
    EXPECT_EQ(notices(), c.told);
  }
  EXPECT_TRUE(block_edits().empty());
  EXPECT_EQ(units_of(player(1), kStone), 54u);  // nothing charged

  // A failing hook is logged and disables its mod; the placement goes ahead.
  orrvik_core::log::Capture capture;
  place({16, 0, 1}, kStone);
  run();
  EXPECT_EQ(capture.count("mod disabled after an on_place failure: "), 1u);
  EXPECT_TRUE(capture.contains("mod_id=hooks"));
  EXPECT_EQ(block_edits().size(), 1u);
  EXPECT_EQ(units_of(player(1), kStone), 27u);
}

TEST_F(PlacingPhase, AUseAimedAtAnEntityGoesToItsHandlersFirst) {
  with_mod(R"(
game.register_on_use_entity(function(e)
  if e.target == 0 then return "moo " .. e.owner end
end)
)");
  // Player 1 looks along +z from (10, 0, 10); a tall creature stands 6 cells ahead.
  const auto spawn_at = [&](std::array<float, 3> local) {
    orrvik_core::ent::Entity entity;
    entity.transform.local = local;
    entity.collider = orrvik_core::phys::Shape{1.8f, 6.0f};
    entity.owner = orrvik_core::ent::Owner{player(7)};
    auto population = services_.population->write();
    EXPECT_TRUE(population.has_value());
    return (*population)->spawn(std::move(entity));
  };
  ASSERT_EQ(spawn_at({10.0f, 0.0f, 16.0f}).value, 0u);
  ASSERT_TRUE(shared_->queue_use(player(1), std::nullopt));
  run();
  EXPECT_EQ(notices(), std::vector<std::string>{"moo " + player(7).to_hex()});

  // Nobody handles a creature in the same place under another id: the use goes on to the
  // block handlers and the default wording.
  {
    auto population = services_.population->write();
    ASSERT_TRUE(population.has_value());
    ASSERT_TRUE((*population)->despawn(orrvik_core::ent::EntityId{0}).has_value());
  }
  ASSERT_NE(spawn_at({10.0f, 0.0f, 16.0f}).value, 0u);
  ASSERT_TRUE(shared_->queue_use(player(1), std::nullopt));
  run();
  EXPECT_EQ(notices(), std::vector<std::string>{"nothing selected to build with"});
}

}  // namespace
}  // namespace orrvik_server::tick::testing
