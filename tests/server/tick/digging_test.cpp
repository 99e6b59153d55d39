// The digging phase: digs that crumble a block cell by cell, whole digs, reach, the carry
// check and the BlockEdits each bite sends.
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "tests/server/tick/player_fixture.h"

namespace orrvik_server::tick::testing {
namespace {

class DiggingPhase : public PlayerTickTest {
 protected:
  void SetUp() override {
    PlayerTickTest::SetUp();
    player_on_the_floor();
  }
  /// Runs the digging phase up to `ticks` times, until the player's dig is over.
  int dig_until_done(int ticks = 60) {
    for (int t = 1; t <= ticks; ++t) {
      digging_phase(*context_, world(), working_, static_cast<std::uint64_t>(t));
      if (!body(player(1)).dig) return t;
    }
    return ticks;
  }
  static bool all_air(const orrvik_core::CellMaterials& cells) {
    return std::ranges::all_of(cells, [](MaterialId m) { return m == 0; });
  }
};

TEST_F(DiggingPhase, ABlockCrumblesCellByCellAndPaysEachCell) {
  const BlockPos block{3, -1, 3};
  shared_->set_dig(player(1), SubNodePos{10, -1, 10});
  const int took = dig_until_done();
  EXPECT_EQ(took, 30);  // 1.5 s of stone by hand
  EXPECT_TRUE(all_air(cells_at(block)));
  EXPECT_EQ(units_of(player(1), kStone), 27u);

  const auto edits = block_edits();
  ASSERT_EQ(edits.size(), 27u);
  std::set<SubNodePos> cells;
  for (const auto& e : edits) {
    EXPECT_EQ(e.by, player(1));
    const auto& one = std::get<Edit::SubNode>(e.edit.value);
    EXPECT_EQ(one.material, 0);
    EXPECT_EQ(one.at.block(), block);
    cells.insert(one.at);
  }
  EXPECT_EQ(cells.size(), 27u);
  EXPECT_EQ(working_.edited_blocks.size(), 27u);
  EXPECT_EQ(working_.edited_blocks.front(), (std::pair<std::string, BlockPos>{"overworld", block}));
  // The first cells to go are on the digger's side: the top layer, above the block.
  EXPECT_EQ(std::get<Edit::SubNode>(edits.front().edit.value).at.y, -1);
}

TEST_F(DiggingPhase, AWholeMaterialComesOffInOnePieceAndLeavesTheGround) {
  // A slab (the lower third) with stone above it in the same block.
  const BlockPos block{3, 0, 3};
  orrvik_core::CellMaterials cells{};
  for (std::uint32_t i = 0; i < 27; ++i) cells[i] = i / 3 % 3 == 0 ? kSlab : kStone;
  put(block, orrvik_core::BlockValue(orrvik_core::BlockValue::Mixed{cells}));
  shared_->set_dig(player(1), SubNodePos{10, 0, 10});  // a slab cell
  dig_until_done();
  const auto after = cells_at(block);
  for (std::uint32_t i = 0; i < 27; ++i) EXPECT_EQ(after[i], i / 3 % 3 == 0 ? 0 : kStone) << i;
  EXPECT_EQ(units_of(player(1), kSlab), 27u);  // once, not per cell
  EXPECT_EQ(units_of(player(1), kStone), 0u);
  EXPECT_EQ(block_edits().size(), 9u);

  // A block that holds nothing but the whole material goes in one edit.
  put(block, orrvik_core::BlockValue(orrvik_core::block::Full{kStatue}));
  shared_->set_dig(player(1), SubNodePos{10, 0, 10});
  dig_until_done();
  EXPECT_TRUE(all_air(cells_at(block)));
  const auto edits = block_edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].edit, (Edit{Edit::Block{block, 0}}));
  EXPECT_EQ(units_of(player(1), kStatue), 27u);
}

TEST_F(DiggingPhase, DigsAtNothingOrOutOfReachStop) {
  shared_->set_dig(player(1), SubNodePos{10, 5, 10});  // air
  digging_phase(*context_, world(), working_, 1);
  EXPECT_FALSE(body(player(1)).dig.has_value());
  EXPECT_TRUE(shared_->take_notices(player(1)).empty());

  chunk({0, -1, 1}, kStone);
  shared_->set_dig(player(1), SubNodePos{10, -1, 60});  // stone 50 cells away
  digging_phase(*context_, world(), working_, 2);
  EXPECT_FALSE(body(player(1)).dig.has_value());
  EXPECT_EQ(shared_->take_notices(player(1)), std::vector<std::string>{"that is too far away"});
  EXPECT_TRUE(block_edits().empty());

  // A block brush at a block of only whole material has nothing it can dig.
  put({3, 0, 3}, orrvik_core::BlockValue(orrvik_core::block::Partial{kSlab, 0x1FF}));
  with_body(player(1), [](ep::PlayerSim& b) {
    b.dig.emplace();
    b.dig->target = SubNodePos{10, 0, 10};
    b.dig->ticks_done = 1;  // not fresh: the whole check does not run
  });
  digging_phase(*context_, world(), working_, 3);
  EXPECT_FALSE(body(player(1)).dig.has_value());
}

class LimitedDigging : public DiggingPhase {
 protected:
  void customise(ep::SharedSetup& setup) override { setup.main_slots = 1; }
};

TEST_F(LimitedDigging, AFullInventoryStopsTheDigAndLeavesTheBlock) {
  give(player(1), Stack::of(kDirt, 10));
  shared_->set_dig(player(1), SubNodePos{10, -1, 10});
  dig_until_done();
  EXPECT_FALSE(body(player(1)).dig.has_value());
  EXPECT_EQ(shared_->take_notices(player(1)),
            std::vector<std::string>{"you cannot carry any more"});
  EXPECT_EQ(cells_at({3, -1, 3})[0], kStone);
  EXPECT_TRUE(std::ranges::all_of(cells_at({3, -1, 3}), [](MaterialId m) { return m == kStone; }));
  EXPECT_TRUE(block_edits().empty());
}

TEST_F(DiggingPhase, TheDigHooksMayStopADigAtItsStartOrItsFirstChip) {
  with_mod(R"(
game.register_on_dig_start(function(e)
  if e.z < 3 then return "this rock is sacred" end
end)
game.register_on_dig_complete(function(e)
  if e.z >= 3 and e.z < 6 then return "" end
end)
)");
  shared_->set_dig(player(1), SubNodePos{10, -1, 1});
  digging_phase(*context_, world(), working_, 1);
  EXPECT_FALSE(body(player(1)).dig.has_value());
  EXPECT_EQ(shared_->take_notices(player(1)), std::vector<std::string>{"this rock is sacred"});

  // The first chip is refused silently: the dig stops before any cell comes off.
  shared_->set_dig(player(1), SubNodePos{10, -1, 4});
  dig_until_done();
  EXPECT_FALSE(body(player(1)).dig.has_value());
  EXPECT_TRUE(shared_->take_notices(player(1)).empty());
  EXPECT_TRUE(block_edits().empty());

  shared_->set_dig(player(1), SubNodePos{10, -1, 10});
  EXPECT_EQ(dig_until_done(), 30);
  EXPECT_EQ(block_edits().size(), 27u);
}

TEST_F(DiggingPhase, TheStartHookHearsADigInItsFirstTickAndTheChipHookAtItsFirstLooseCell) {
  with_mod(R"(
game.register_on_dig_start(function(e) game.log("dig hook: start") end)
game.register_on_dig_complete(function(e) game.log("dig hook: first chip") end)
)");
  // Stone by hand: 30 ticks for 27 cells, so nothing comes loose in the first tick.
  shared_->set_dig(player(1), SubNodePos{10, -1, 10});
  std::vector<std::string> heard;  // "tick: hook" for each hook call
  orrvik_core::log::Capture log;
  std::size_t seen = 0;
  for (int t = 1; t <= 40 && body(player(1)).dig; ++t) {
    digging_phase(*context_, world(), working_, static_cast<std::uint64_t>(t));
    const auto lines = log.lines();
    for (; seen < lines.size(); ++seen) {
      for (const char* hook : {"start", "first chip"}) {
        if (lines[seen].find(std::string("dig hook: ") + hook) != std::string::npos) {
          heard.push_back(std::to_string(t) + ": " + hook);
        }
      }
    }
    if (t == 1) {
      EXPECT_TRUE(block_edits().empty()) << "nothing loose in the first tick";
    }
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"1: start", "2: first chip"}));
  EXPECT_FALSE(body(player(1)).dig.has_value());  // the dig went on to the end, unasked
}

}  // namespace
}  // namespace orrvik_server::tick::testing
