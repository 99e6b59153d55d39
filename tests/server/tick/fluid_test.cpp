/*
 * Drives the fluid phase, and the light and saving phases around it, over a world kept in a real
 * database. A test pours words into the shared ponds, steps the phase for a chosen tick number and
 * reads the outcome from the ponds, the lights, the phase timings and the messages sent to each
 * domain. The tick number matters: fluid moves on even ticks, while edited blocks are relit on odd
 * ones as well. Reading the sent messages empties them, so tests discard those of their setup
 * first. Locks on ponds and lights are released before a phase runs, as the phase takes them
 * itself.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/base/log.h"
#include "core/fluid/codec.h"
#include "server/tick/context.h"
#include "server/tick/world_steps.h"
#include "tests/server/tick/world_fixture.h"

namespace orrvik_server::tick {
namespace {

using orrvik_core::BlockValue;
using orrvik_core::fluid::layer::FluidLayer;
using testing::kLamp;
using testing::kMud;
using testing::kSponge;
using testing::kStoneId;
using testing::lava;
using testing::water;
using BlockEdit = orrvik_core::proto::ServerMessage::BlockEdit;
using orrvik_core::proto::Edit;
using ChunkFluid = orrvik_core::proto::ServerMessage::ChunkFluid;
using ChunkLight = orrvik_core::proto::ServerMessage::ChunkLight;
using namespace std::chrono_literals;

class FluidPhaseTest : public testing::TickWorldTest {
 protected:
  /// Air in chunk (0, 0, 0) over a stone chunk: a floor at y = -1.
  void floor() {
    chunk({0, 0, 0}, 0);
    chunk({0, -1, 0}, kStoneId);
  }
  // Writes straight into the shared fluid state, as a mod's pour does: nothing is sent and the
  // chunk is not loaded until the phase runs.
  void pour(const BlockPos& pos, orrvik_core::fluid::Fluid word,
            std::string_view domain = "overworld") {
    auto held = ponds_->write();
    ASSERT_TRUE(held.has_value());
    (*held)->of(domain).set(pos, word);
  }
  orrvik_core::fluid::Fluid fluid_at(const BlockPos& pos, std::string_view domain = "overworld") {
    auto held = ponds_->read();
    const fluid::Fluidics* state = (*held)->find(domain);
    return state == nullptr ? 0 : state->at(pos);
  }
  void step(std::uint64_t tick, Working& working) {
    Context c = context();
    fluid_phase(c, world(), working, tick);
  }
  void step(std::uint64_t tick) {
    Working working;
    step(tick, working);
  }
  void saving() {
    Context c = context();
    Working working;
    saving_phase(c, world(), working, 0);
  }
  // Reads what the database holds, not the ponds. A failed read counts as a test failure; a chunk
  // with no stored fluid gives nullopt.
  std::optional<FluidLayer> stored_fluid(const ChunkPos& pos) {
    auto layer = world().load_fluid("overworld", pos);
    EXPECT_TRUE(layer.has_value());
    return layer ? *layer : std::nullopt;
  }
};

TEST(FluidLight, OnlyWetWordsOfLightFluidsCount) {
  const std::set<orrvik_core::fluid::FluidId> lit{testing::kLava};
  EXPECT_TRUE(lights_up(lava(1), lit));
  EXPECT_FALSE(lights_up(water(27), lit));
  EXPECT_FALSE(lights_up(0, lit));
  // The lava id with a level of 0 is no wet word, so the fluid's kind alone does not decide.
  EXPECT_FALSE(lights_up(orrvik_core::fluid::make_word(testing::kLava, 0), lit));
}

TEST_F(FluidPhaseTest, FluidMovesAndIsSentOnEvenTicksWhileEditedBlocksAreRelitEveryTick) {
  floor();
  pour({5, 0, 5}, water(20));
  (void)sent();

  // Odd tick: nothing moves, yet the block the edits phase changed is relit.
  Working working;
  working.edited_blocks.emplace_back("overworld", BlockPos{1, 0, 1});
  // The nether has nothing loaded in this test, and its edit is still taken and counted, which
  // makes the 2 below.
  working.edited_blocks.emplace_back("nether", BlockPos{1, 0, 1});
  step(1, working);
  EXPECT_TRUE(working.edited_blocks.empty());
  EXPECT_TRUE(sent_of<ChunkFluid>(sent()).empty());
  EXPECT_EQ(fluid_at({5, 0, 5}), water(20));
  for (const char* part : {"solver", "broadcast", "edits", "hooks"}) {
    EXPECT_FALSE(has_part("fluid", part)) << part;
  }
  EXPECT_FALSE(count("fluid", "active").has_value());
  EXPECT_TRUE(has_part("fluid", "relight"));
  EXPECT_EQ(count("fluid", "relit"), 2u);

  // Even tick: the water spreads and its chunk goes to the domain once.
  phases_.reset();
  step(2);
  EXPECT_NE(fluid_at({5, 0, 5}), water(20));
  const auto fluid = sent_of<ChunkFluid>(sent());
  ASSERT_EQ(fluid.size(), 1u);
  EXPECT_EQ(fluid[0].first, std::optional<std::string>("overworld"));
  EXPECT_EQ(fluid[0].second.pos, (ChunkPos{0, 0, 0}));
  {
    auto held = ponds_->read();
    EXPECT_EQ(fluid[0].second.fluid,
              orrvik_core::fluid::codec::encode((*held)->find("overworld")->layers.at({0, 0, 0})));
  }
  EXPECT_EQ(count("fluid", "chunks"), 1u);
  EXPECT_GE(count("fluid", "active").value_or(0), 1u);
  for (const char* part : {"solver", "broadcast", "edits", "hooks", "relight"}) {
    EXPECT_TRUE(has_part("fluid", part)) << part;
  }
  // Water gives no light: nothing to relight.
  EXPECT_FALSE(count("fluid", "relit").has_value());
}

TEST_F(FluidPhaseTest, LavaEnteringADryBlockIsRelitAndItsLightSentToItsDomainOnly) {
  chunk({0, 0, 0}, 0, "nether");
  chunk({0, -1, 0}, kStoneId, "nether");
  {
    // The lights have to know the chunk before the lava is poured, so that the change is seen as
    // an entry into a dry block. The braces release the lock for the phase.
    auto lights = lights_->write();
    (void)(*lights)->of("nether").chunk_loaded_with_fluid("nether", world(), {0, 0, 0},
                                                          light::Dry{});
  }
  pour({8, 0, 8}, lava(27), "nether");
  (void)sent();
  step(2);
  EXPECT_GE(count("fluid", "relit").value_or(0), 1u);
  auto lights = lights_->read();
  EXPECT_NE((*lights)->find("nether")->at({8, 0, 8}) & 0x0F00, 0);
  const auto lit = sent_of<ChunkLight>(sent());
  ASSERT_FALSE(lit.empty());
  for (const auto& [domain, message] : lit) EXPECT_EQ(domain, std::optional<std::string>("nether"));
}

TEST_F(FluidPhaseTest, ASpongeSoaksOnlyTheFluidItsRuleNames) {
  floor();
  put({4, -1, 4}, BlockValue{orrvik_core::block::Full{kSponge}});
  put({10, -1, 10}, BlockValue{orrvik_core::block::Full{kSponge}});
  // Each sponge has fluid right above it; a rule that checked for wetness alone would turn both.
  pour({4, 0, 4}, water(27));
  pour({10, 0, 10}, lava(27));
  (void)sent();
  step(2);
  EXPECT_EQ(cells({4, -1, 4})[0], kMud);
  EXPECT_EQ(cells({10, -1, 10})[0], kSponge);
  const auto edits = sent_of<BlockEdit>(sent());
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].first, std::optional<std::string>("overworld"));
  EXPECT_EQ(edits[0].second, (BlockEdit{Edit{Edit::Block{{4, -1, 4}, kMud}}, std::nullopt}));
  auto held = ponds_->read();
  // The turned block has to stay marked for the solver, which otherwise would not look again at
  // the fluid beside it.
  EXPECT_TRUE((*held)->find("overworld")->solver.dirty.contains({4, -1, 4}));
}

// A chunk poured into while away starts from its stored fluid. One that cannot be loaded
// is not held: no save replaces its stored fluid, and a later load takes that fluid in.
TEST_F(FluidPhaseTest, AChunkPouredIntoWhileAwayKeepsItsStoredFluid) {
  const ChunkPos away{2, 0, 0};
  // Chunk 2 begins at block 32, as a chunk is 16 blocks wide, so x = 33 is 1 within the chunk: the
  // same block as the `set(1, 0, 1)` below.
  const BlockPos stored_at{33, 0, 1};
  const BlockPos poured_at{40, 5, 8};
  // Stone with two closed pockets, so that neither fluid moves.
  chunk(away, kStoneId);
  put(stored_at, BlockValue{orrvik_core::block::Full{0}});
  put(poured_at, BlockValue{orrvik_core::block::Full{0}});
  (void)world().save_dirty_within(1h);
  ASSERT_TRUE(world().unload("overworld", away));
  FluidLayer stored;
  stored.set(1, 0, 1, water(27));
  ASSERT_TRUE(world().db().save_chunk_fluid_in("overworld", away, stored).has_value());

  // Loaded: the pour lies over the stored fluid, and both are saved.
  pour(poured_at, water(3));
  step(2);
  ASSERT_NE(world().resident("overworld", away), nullptr);
  EXPECT_EQ(fluid_at(stored_at), water(27));
  saving();
  auto merged = stored_fluid(away);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->at(stored_at.local_index()), water(27));
  EXPECT_EQ(merged->at(poured_at.local_index()), water(3));

  // Not loadable: not held, and the stored fluid survives the saves.
  ASSERT_TRUE(world().unload("overworld", away));
  {
    auto held = ponds_->write();
    // Voxels and fluid are unloaded separately; a fluid layer left resident would hide that the
    // chunk cannot be loaded.
    ASSERT_TRUE((*held)->of("overworld").chunk_unloaded(away));
  }
  exec("CREATE TABLE kept AS SELECT data FROM chunks WHERE x = 2");
  // The good bytes are kept aside, then the chunk's data is made unreadable while its fluid row
  // stays as it was.
  exec("UPDATE chunks SET data = x'FFFF' WHERE x = 2");
  pour(poured_at, water(9));
  orrvik_core::log::Capture log;
  step(4);
  EXPECT_EQ(log.count("could not load a chunk a mod poured into: "), 1u);
  EXPECT_TRUE(log.contains("pos=2,0,0"));
  {
    auto held = ponds_->read();
    EXPECT_FALSE((*held)->find("overworld")->resident.contains(away));
  }
  saving();
  step(6);
  saving();
  // Still the merged layer with water(3): the pour of water(9) reached no save.
  EXPECT_EQ(stored_fluid(away), merged);

  // Loaded later: its stored fluid is taken in.
  exec("UPDATE chunks SET data = (SELECT data FROM kept) WHERE x = 2");
  ASSERT_TRUE(world().load_stored("overworld", away).value());
  Context c = context();
  Working working;
  // It is the light phase that takes in the stored fluid of a chunk loaded since, so no fluid step
  // is needed.
  light_phase(c, world(), working, 7);
  EXPECT_EQ(fluid_at(stored_at), water(27));
}

TEST_F(FluidPhaseTest, AChunkPouredIntoInADomainWithoutVoxelsIsNotLoaded) {
  world().voxelless.insert("void");
  pour({1, 1, 1}, water(5), "void");
  orrvik_core::log::Capture log;
  step(2);
  EXPECT_EQ(log.count("could not load a chunk a mod poured into"), 0u);
  EXPECT_EQ(world().find_space("void"), nullptr);
  auto held = ponds_->read();
  // The chunk counts as resident without voxels, so its fluid is held although no space was made
  // for the domain.
  EXPECT_TRUE((*held)->find("void")->resident.contains({0, 0, 0}));
}

TEST_F(FluidPhaseTest, AFailedFluidSaveMarksTheChunksAgain) {
  floor();
  {
    auto held = ponds_->write();
    (*held)->of("overworld").chunk_loaded({0, 0, 0}, FluidLayer{}, nullptr);
  }
  pour({3, 0, 3}, water(4));
  // A TEMP trigger is seen by the connection that made it and by no other, so it has to be created
  // through the world's own. It makes each insert of fluid fail.
  on_world(world(),
           "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.chunk_fluid "
           "BEGIN SELECT RAISE(FAIL, 'refused'); END;");
  orrvik_core::log::Capture log;
  saving();
  EXPECT_EQ(log.count("could not save fluid: "), 1u);
  {
    auto held = ponds_->read();
    EXPECT_TRUE((*held)->find("overworld")->dirty_chunks.contains({0, 0, 0}));
  }
  on_world(world(), "DROP TRIGGER temp.refuse;");
  // No new pour comes in between: the mark kept from the failed save is what makes this one write.
  saving();
  auto saved = stored_fluid({0, 0, 0});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->at(BlockPos{3, 0, 3}.local_index()), water(4));
}

}  // namespace
}  // namespace orrvik_server::tick
