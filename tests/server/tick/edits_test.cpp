/*
 * Runs the edits phase over a small test world and checks what it writes, sends and logs. Each
 * test queues work through the shared state or the stamp service, calls `run` for one tick, then
 * compares the messages sent, the edited blocks in the returned Working and the cells in the
 * world. Reading the sent messages also empties them, so tests that run several ticks or cases see
 * only what is new since the last read.
 */
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/session/registry.h"
#include "server/plans/names.h"
#include "server/plans/stamps.h"
#include "net/runtime/mutex.h"
#include "server/tick/context.h"
#include "tests/server/tick/world_fixture.h"

namespace orrvik_server::tick {
namespace {

using orrvik_server::testing::player;
using testing::kDirtId;
using testing::kPlinth;
using testing::kRow;
using testing::kStatueId;
using testing::kStoneId;
using BlockEdit = orrvik_core::proto::ServerMessage::BlockEdit;
using orrvik_core::BlockValue;
using orrvik_core::CellMaterials;
using orrvik_core::proto::Edit;

/// A block whose cells in `mask` hold `a` and the others `b`.
CellMaterials split(std::uint32_t mask, MaterialId a, MaterialId b) {
  // Bit i of `mask` picks cell i: split(0b111, a, 0) puts `a` in cells 0..2 and air elsewhere, and
  // split(0, 0, 0) is an empty block.
  CellMaterials cells{};
  for (std::uint32_t i = 0; i < cells.size(); ++i) cells[i] = ((mask >> i) & 1u) != 0 ? a : b;
  return cells;
}

BlockValue mixed(const CellMaterials& cells) {
  return BlockValue{orrvik_core::block::MixedCells{cells}};
}

class EditsPhaseTest : public testing::TickWorldTest {
 protected:
  void SetUp() override {
    TickWorldTest::SetUp();
    // Air at the origin gives most tests room to write; a test that writes in another chunk or
    // domain adds that chunk itself.
    chunk({0, 0, 0}, 0);
  }
  // Each call is one tick with a fresh Working, so `edited_blocks` holds only what that tick
  // wrote.
  Working run() {
    Context c = context();
    Working working;
    edits_phase(c, world(), working, 0);
    return working;
  }
  // Drops the domain and the credited player; tests that care about those read `sent_of` directly.
  // It empties the sent messages, so a second call returns only later ones.
  std::vector<Edit> edits_sent() {
    std::vector<Edit> out;
    for (const auto& [domain, edit] : sent_of<BlockEdit>(sent())) out.push_back(edit.edit);
    return out;
  }
};

TEST_F(EditsPhaseTest, ScriptedWritesLandInTheirDomainAndArriveAsBlockEdits) {
  chunk({-1, -1, -1}, 0);
  chunk({0, 0, 0}, 0, "nether");
  const Edit stone_block{Edit::Block{{1, 2, 3}, kStoneId}};
  const Edit dirt_row{Edit::Partial{{4, 4, 4}, kDirtId, 0b111}};
  // Cell coordinates round down to blocks, so -1 lies in block -1 as the last cell on each axis: 2
  // + 3 * 2 + 9 * 2 = 26.
  const Edit corner_cell{Edit::SubNode{{-1, -1, -1}, kStoneId}};
  ASSERT_TRUE(shared_->queue_seed("overworld", stone_block));
  ASSERT_TRUE(shared_->queue_seed("nether", dirt_row));
  // Material 999 is refused. It is queued before the corner cell so that the test can see the
  // queue carry on past a failure.
  ASSERT_TRUE(shared_->queue_seed("overworld", Edit{Edit::Block{{2, 2, 2}, 999}}));
  ASSERT_TRUE(shared_->queue_seed("overworld", corner_cell));
  orrvik_core::log::Capture log;
  const Working working = run();

  // The refused write is logged and skipped; the ones after it still land.
  EXPECT_EQ(log.count("an operator edit would not apply: "), 1u);
  const auto edits = sent_of<BlockEdit>(sent());
  ASSERT_EQ(edits.size(), 3u);
  // No player is named in these edits, since they came from the seed queue and not from a
  // connection.
  const std::vector<std::pair<std::optional<std::string>, BlockEdit>> expected{
      {"overworld", {stone_block, std::nullopt}},
      {"nether", {dirt_row, std::nullopt}},
      {"overworld", {corner_cell, std::nullopt}},
  };
  EXPECT_EQ(edits, expected);
  // A cell edit is recorded under the block that holds the cell, not under its cell coordinates.
  const std::vector<std::pair<std::string, BlockPos>> blocks{
      {"overworld", {1, 2, 3}}, {"nether", {4, 4, 4}}, {"overworld", {-1, -1, -1}}};
  EXPECT_EQ(working.edited_blocks, blocks);
  EXPECT_EQ(cells({1, 2, 3}), split(orrvik_core::kAllCells, kStoneId, 0));
  EXPECT_EQ(cells({4, 4, 4}, "nether"), split(0b111, kDirtId, 0));
  EXPECT_EQ(cells({-1, -1, -1})[26], kStoneId);  // the cell at (-1, -1, -1) is cell 26

  // The fluid around each written block woke in the block's own domain.
  auto ponds = ponds_->read();
  ASSERT_TRUE(ponds.has_value());
  // Waking reaches the neighbours too: the block above the first write and the one below the
  // corner cell are checked.
  const auto& overworld = (*ponds)->find("overworld")->solver.dirty;
  EXPECT_TRUE(overworld.contains({1, 2, 3}) && overworld.contains({1, 3, 3}));
  EXPECT_TRUE(overworld.contains({-1, -1, -1}) && overworld.contains({-1, -2, -1}));
  // The row at this position was written in the nether, so the overworld's solver must not hear of
  // it.
  EXPECT_FALSE(overworld.contains({4, 4, 4}));
  EXPECT_TRUE((*ponds)->find("nether")->solver.dirty.contains({4, 4, 4}));
}

// A queued write is split into single cells only when the block holds both a whole material and
// ground. Old cells outside the new shape are then cleared, the new shape is written into the
// cells that the ground leaves free, and the ground stays.
TEST_F(EditsPhaseTest, AWholeMaterialWriteKeepsTheGroundItStandsIn) {
  const BlockPos b{5, 5, 5};
  constexpr std::uint32_t kLowNine = 0x1FF;  // cells 0..8
  struct Case {
    const char* name;
    CellMaterials before;
    Edit queued;             // as handed to the seed queue
    std::vector<Edit> sent;  // what is written, in order
    CellMaterials after;
  };
  // The plinth fills cells 0..8 and the row takes 0..2, so cells 3..8 are what is left to clear.
  std::vector<Edit> clearing;
  for (std::uint32_t i = 3; i <= 8; ++i) clearing.push_back(Edit{Edit::SubNode{b.cell(i), 0}});
  std::vector<Edit> row_cells;
  for (std::uint32_t i = 0; i <= 2; ++i) row_cells.push_back(Edit{Edit::SubNode{b.cell(i), kRow}});
  // Order matters to the comparison: six clearing edits first, then three row edits, nine in all.
  std::vector<Edit> cleared_then_row = clearing;
  cleared_then_row.insert(cleared_then_row.end(), row_cells.begin(), row_cells.end());
  // A statue alone would fill all 27 cells, but dirt holds 9..26 here, so only nine cells are
  // written.
  std::vector<Edit> statue_cells;
  for (std::uint32_t i = 0; i <= 8; ++i)
    statue_cells.push_back(Edit{Edit::SubNode{b.cell(i), kStatueId}});
  const Edit statue{Edit::Block{b, kStatueId}};
  CellMaterials row_over_dirt = split(kLowNine, 0, kDirtId);
  for (std::size_t i = 0; i < 3; ++i) row_over_dirt[i] = kRow;
  // The first three cases lack the ground, the whole material or both, so the queued edit goes out
  // unchanged and replaces the block, even its dirt.
  const Case cases[] = {
      {"air only: as queued",
       split(0, 0, 0),
       statue,
       {statue},
       split(orrvik_core::kAllCells, kStatueId, 0)},
      {"a whole material and no ground: as queued",
       split(kLowNine, kPlinth, 0),
       statue,
       {statue},
       split(orrvik_core::kAllCells, kStatueId, 0)},
      {"ground and no whole material: as queued",
       split(kLowNine, kDirtId, 0),
       statue,
       {statue},
       split(orrvik_core::kAllCells, kStatueId, 0)},
      {"old cells all inside the new shape: no clearing, the ground stays",
       split(kLowNine, kPlinth, kDirtId), statue, statue_cells, split(kLowNine, kStatueId, kDirtId)},
      {"a partial write clears what is left of the old material first",
       split(kLowNine, kPlinth, kDirtId), Edit{Edit::Block{b, kRow}}, cleared_then_row,
       row_over_dirt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one block, so each sets it up again and throws away messages still waiting
    // before it queues its write.
    put(b, mixed(c.before));
    (void)sent();
    ASSERT_TRUE(shared_->queue_seed("overworld", c.queued));
    run();
    EXPECT_EQ(edits_sent(), c.sent);
    EXPECT_EQ(cells(b), c.after);
  }
}

TEST_F(EditsPhaseTest, AWholeMaterialOverGroundFillingItsShapeWritesNothing) {
  const BlockPos b{-3, 4, 7};
  // x = -3 lies outside the origin chunk that SetUp made.
  chunk(b.chunk(), 0);
  // Dirt fills cells 0..2, exactly the row's shape, which leaves the row no free cell; the old
  // plinth stands in 3..8.
  CellMaterials before = split(0b111, kDirtId, 0);
  for (int i = 3; i < 9; ++i) before[i] = kPlinth;
  put(b, mixed(before));
  ASSERT_TRUE(shared_->queue_seed("overworld", Edit{Edit::Block{b, kRow}}));
  orrvik_core::log::Capture log;
  const Working working = run();
  EXPECT_EQ(log.count("a mod wrote a whole material over one standing in ground that fills every "
                      "cell of              its shape; nothing was written (Sub-Node Contract "
                      "§7.5) x=-3 y=4 z=7 material=5"),
            1u);
  EXPECT_TRUE(edits_sent().empty());
  EXPECT_TRUE(working.edited_blocks.empty());
  // The plinth is still there: the write is turned down before any old cell is cleared.
  EXPECT_EQ(cells(b), before);
}

// Every case merges stone into cells 0..2 of the same block; only what the block already holds
// changes how the merge is sent.
TEST_F(EditsPhaseTest, AMergeKeepsTheBlocksOtherCellsAndNeverEntersAWholeMaterial) {
  const BlockPos b{7, 1, 2};
  constexpr std::uint32_t kTop = 0x7FC0000;  // cells 18..26
  struct Case {
    const char* name;
    CellMaterials before;
    std::vector<Edit> sent;
  };
  std::vector<Edit> one_by_one;
  for (std::uint32_t i = 0; i <= 2; ++i)
    one_by_one.push_back(Edit{Edit::SubNode{b.cell(i), kStoneId}});
  // Merging with the same material joins the masks, 0x7 | 0x7FC0000 = 0x7FC0007, so one Partial
  // also carries the cells already there. The plinth in the last case fills cells 9..17 and does
  // not touch cells 0..2, yet the merge is still refused.
  const Case cases[] = {
      {"into an empty block: as one piece",
       split(0, 0, 0),
       {Edit{Edit::Partial{b, kStoneId, 0b111}}}},
      {"into a block of the same material: merged with it",
       split(kTop, kStoneId, 0),
       {Edit{Edit::Partial{b, kStoneId, 0b111 | kTop}}}},
      {"into a block of another material: cell by cell", split(kTop, kDirtId, 0), one_by_one},
      {"into a block holding a whole material: nothing", split(0x1FF << 9, kPlinth, 0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(b, mixed(c.before));
    (void)sent();
    ASSERT_TRUE(shared_->queue_merge("overworld", b, kStoneId, 0b111));
    orrvik_core::log::Capture log;
    run();
    EXPECT_EQ(edits_sent(), c.sent);
    // An empty list of expected edits marks the refused case, the only one that may log the
    // warning.
    const bool refused = c.sent.empty();
    EXPECT_EQ(log.count("a mod's merge named a block that holds a whole material; nothing is "
                        "written into one (Sub-Node Contract §7.5) x=7 y=1 z=2"),
              refused ? 1u : 0u);
    if (refused) {
      EXPECT_EQ(cells(b), c.before);
    }
  }
}

TEST_F(EditsPhaseTest, AConnectionEditLandsInTheOverworldForEveryoneAndCreditsItsPlayer) {
  const BlockPos b{3, 3, 3};
  put(b, BlockValue{orrvik_core::block::Full{kDirtId}});
  // The player stands in the nether, which shows that a connection's edit goes to the overworld
  // wherever its player is.
  place_player(1, "nether", {0, 0, 0});
  shared_->ensure_inventory(player(1));
  const Edit stone{Edit::Block{b, kStoneId}};
  // The refused edit comes first, so the good one after it shows that a rejection does not stop
  // the queue.
  ASSERT_TRUE(shared_->queue_edit(player(1), Edit{Edit::Block{b, 999}}));
  ASSERT_TRUE(shared_->queue_edit(player(1), stone));
  orrvik_core::log::Capture log;
  const Working working = run();

  EXPECT_EQ(log.count("rejected an edit: "), 1u);
  EXPECT_TRUE(log.contains("actor=" + player(1).short_form()));
  const auto edits = sent_of<BlockEdit>(sent());
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].first, std::nullopt);  // every connected player
  EXPECT_EQ(edits[0].second, (BlockEdit{stone, player(1)}));
  const std::vector<std::pair<std::string, BlockPos>> blocks{{"overworld", b}};
  EXPECT_EQ(working.edited_blocks, blocks);
  const auto stacks = shared_->inventory_of(player(1));
  ASSERT_EQ(stacks.size(), 1u);
  // The player is credited with the dirt that was replaced, not the stone that was placed.
  EXPECT_EQ(stacks[0].material, kDirtId);
}

TEST_F(EditsPhaseTest, IdentityChangesAreSavedUnlessTheRegistryIsBusy) {
  auto& registry = shared_->identities();
  {
    // The test holds the registry's lock through the first run; the inner block ends before the
    // second run so that the lock is free by then.
    auto held = registry.try_lock();
    ASSERT_TRUE(held.has_value());
    // Binding a name marks the registry dirty, which is what the flush looks for.
    ASSERT_TRUE((*held)->bind_name("alice", player(1)).has_value());
    // Held elsewhere: this tick skips the flush and the mark stays.
    run();
    EXPECT_TRUE((*held)->is_dirty());
  }
  (void)world().sql_calls.take();
  run();
  // Both halves are needed: the mark is cleared, and a call named "identities" was queued for the
  // database.
  EXPECT_FALSE(registry.try_lock().value()->is_dirty());
  std::vector<std::string_view> labels;
  for (const auto& call : world().sql_calls.take()) labels.push_back(call.name);
  EXPECT_NE(std::ranges::find(labels, "identities"), labels.end());
}

TEST_F(EditsPhaseTest, PlanStampsLandAtMost256BlocksATickInTheSameTick) {
  // A 10 x 10 x 3 box of stone: 300 blocks, so two ticks.
  plans::Source::Schematic box;
  for (std::int32_t x = 0; x < 10; ++x) {
    for (std::int32_t y = 0; y < 3; ++y) {
      for (std::int32_t z = 0; z < 10; ++z)
        box.blocks.push_back({x, y, z, kStoneId, orrvik_core::kAllCells});
    }
  }
  services_.stamps = std::make_shared<plans::Stamps>(
      std::make_shared<const plans::Names>(plans::Names::Index{{"t:stone", kStoneId}}));
  // With its origin at (1, 1, 1) the box covers (1, 1, 1) to (10, 3, 10).
  ASSERT_TRUE(services_.stamps->enqueue("overworld", {1, 1, 1}, plans::Source{std::move(box)}));
  orrvik_core::log::Capture log;
  run();
  EXPECT_EQ(edits_sent().size(), 256u);
  // `waiting` counts plans, not blocks: 44 blocks are left, but they belong to one plan.
  EXPECT_TRUE(log.contains("debug stamping a plan blocks=256 waiting=1"));
  EXPECT_EQ(cells({1, 1, 1})[0], kStoneId);
  run();
  // 300 - 256 = 44, all from the same plan, which then leaves the queue.
  EXPECT_EQ(edits_sent().size(), 44u);
  EXPECT_TRUE(log.contains("debug stamping a plan blocks=44 waiting=0"));
  // The far corner, 9 + 1, 2 + 1 and 9 + 1, shows that the box was stamped to its end.
  EXPECT_EQ(cells({10, 3, 10})[26], kStoneId);
  run();  // nothing left: no line
  EXPECT_EQ(log.count("stamping a plan"), 2u);
}

}  // namespace
}  // namespace orrvik_server::tick
