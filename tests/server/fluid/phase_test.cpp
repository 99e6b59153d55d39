/*
 * Runs the fluid phase against a world with a real database: fluid is poured through the `Shared`
 * handle, moved by a tick, saved, and read back once its chunk has been away. The handle and the
 * phase functions work on the same ponds, whose dirty chunks tell what is still to be saved. A
 * dirty chunk may not be unloaded, and a chunk that comes back has its stored fluid merged in when
 * it is taken in. The handle locks the ponds itself, so the tests call it only after releasing
 * their own lock.
 */
#include "server/fluid/phase.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/base/log.h"
#include "server/fluid/shared.h"
#include "tests/server/fluid/fluid_fixture.h"

namespace orrvik_server::fluid {
namespace {

using testing::BlockValue;
using testing::FluidTest;
using testing::kWater;
using testing::make_word;
using testing::two_fluids;
using testing::water;

constexpr std::string_view kDomain = "overworld";
constexpr auto kNoLimit = std::chrono::hours(1);

// Empty ponds, as after a start. `two_fluids` registers in a fixed order, so water stored by
// earlier ponds keeps id 1 and its saved words still mean water.
SharedPonds fresh_ponds() {
  return std::make_shared<orrvik_core::PoisonableRw<Ponds>>(Ponds(two_fluids(), {}));
}

class PhaseTest : public FluidTest {
 protected:
  /// Reopens the world over the same database, as a restart does.
  void restart() {
    // The old world must be closed before another opens the same database. Ponds are not part of
    // the world, so a test that restarts also needs fresh ones.
    ASSERT_TRUE(world::World::close(std::move(*world_)).has_value());
    world_.emplace(open_resident());
  }
  // Returns how many chunks could not be saved, so 0 is success.
  std::size_t save(const SharedPonds& ponds) {
    auto held = ponds->write();
    return save_dirty_fluid(**held, world());
  }

  light::Lights lights_;
};

TEST_F(PhaseTest, TenPouredCellsSpreadInOneTickAreSeenByScriptsAndSurviveARestart) {
  flat_floor();
  // With the pour at (5, 0, 5), these walls leave (5, 0, 6) open only towards it. The expected
  // cells, 1 + 5 + 2 + 1 + 1, add up to the ten poured.
  for (const BlockPos wall : {BlockPos{5, 0, 7}, BlockPos{4, 0, 6}, BlockPos{6, 0, 6}}) {
    put(wall, BlockValue::Full{stone_});
  }
  (void)world().save_dirty_within(kNoLimit);
  const BlockPos p{5, 0, 5};
  const std::vector<std::pair<BlockPos, Fluid>> spread{
      {p, water(1)},         {{5, 0, 4}, water(5)}, {{5, 0, 6}, water(2)},
      {{4, 0, 5}, water(1)}, {{6, 0, 5}, water(1)},
  };

  SharedPonds ponds = fresh_ponds();
  Shared access(ponds);
  ASSERT_TRUE(access.set_fluid_at(kDomain, p, water(10)));
  // The pour itself is saved before the tick: what the tick moves must be saved on its own.
  EXPECT_EQ(save(ponds), 0u);
  {
    auto held = ponds->write();
    const FluidStep step = step_domain(**held, lights_, world(), kDomain, 1, world().seed());
    EXPECT_EQ(step.fluid, (std::set<ChunkPos>{{0, 0, 0}}));
  }
  for (const auto& [at, word] : spread) EXPECT_EQ(access.fluid_at(kDomain, at), word) << at.x;

  // Moved fluid keeps its chunk resident until it is saved.
  {
    auto held = ponds->write();
    EXPECT_FALSE(unload_chunk(world(), **held, lights_, kDomain, {0, 0, 0}));
  }
  EXPECT_EQ(save(ponds), 0u);
  {
    // Only the fluid was saved since the refusal, so unsaved fluid was what held the chunk.
    // Unloading also drops its fluid from the ponds, hence the 0.
    auto held = ponds->write();
    EXPECT_TRUE(unload_chunk(world(), **held, lights_, kDomain, {0, 0, 0}));
    EXPECT_EQ((*held)->of(kDomain).at(p), 0);
  }

  restart();
  SharedPonds after = fresh_ponds();
  Shared reader(after);
  ASSERT_TRUE(world().chunk(kDomain, {0, 0, 0}, source_).has_value());
  // Nothing was generated, so the chunk came from the database. Loading it puts it on the arrived
  // list, which `take_in_arrived` needs to find its stored fluid.
  EXPECT_EQ(source_.generated, 0);
  ASSERT_TRUE(take_in_arrived(after, world(), kDomain, world().space_of(kDomain).arrived));
  for (const auto& [at, word] : spread) EXPECT_EQ(reader.fluid_at(kDomain, at), word) << at.x;
}

TEST_F(PhaseTest, PourIntoAChunkThatIsAwayKeepsItsStoredFluid) {
  const ChunkPos away{2, 0, 0};
  // Both places are in chunk 2, at local (1, 0, 1) and (8, 5, 8), so the pour and the stored fluid
  // must end up in one layer.
  const BlockPos stored_at{33, 0, 1};
  const BlockPos poured_at{40, 5, 8};
  struct Case {
    const char* name;
    bool fluid_phase;  // the fluid phase loads it; else a request loaded it before the light phase
  };
  const Case cases[] = {
      {"the fluid phase loads it", true},
      {"a request loaded it before the light phase", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The world is let go before its files are deleted, along with SQLite's two side files, so
    // that the second case does not start from what the first one stored.
    world_.reset();
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_.string() + suffix);
    world_.emplace(open_resident());
    chunk(away, 0);
    (void)world().save_dirty_within(kNoLimit);
    FluidLayer stored;
    stored.set(1, 0, 1, water(27));
    // Written straight to the database, so the ponds know nothing of it when the pour arrives.
    // Saving the pour alone would overwrite these 27 cells.
    ASSERT_TRUE(world().db().save_chunk_fluid_in(kDomain, away, stored).has_value());
    ASSERT_TRUE(world().unload(kDomain, away));

    SharedPonds ponds = fresh_ponds();
    Shared access(ponds);
    ASSERT_TRUE(access.set_fluid_at(kDomain, poured_at, water(3)));
    if (c.fluid_phase) {
      ASSERT_TRUE(settle_poured(ponds, world(), source_, kDomain));
    } else {
      ASSERT_TRUE(world().chunk(kDomain, away, source_).has_value());
      ASSERT_TRUE(take_in_arrived(ponds, world(), kDomain, world().space_of(kDomain).arrived));
    }
    EXPECT_NE(world().resident(kDomain, away), nullptr);
    EXPECT_EQ(access.fluid_at(kDomain, stored_at), water(27));
    EXPECT_EQ(access.fluid_at(kDomain, poured_at), water(3));
    EXPECT_EQ(save(ponds), 0u);
    const auto saved = world().load_fluid(kDomain, away);
    ASSERT_TRUE(saved.has_value() && saved->has_value());
    EXPECT_EQ((*saved)->at(stored_at.local_index()), water(27));
    EXPECT_EQ((*saved)->at(poured_at.local_index()), water(3));
  }
}

TEST_F(PhaseTest, FailedFluidSaveKeepsTheChunkDirty) {
  SharedPonds ponds = fresh_ponds();
  Shared access(ponds);
  ASSERT_TRUE(access.set_fluid_at(kDomain, {0, 0, 0}, water(3)));
  // A temporary trigger is seen only by the connection that made it, so it must be created on the
  // world's own. It makes each insert of fluid fail.
  on_world(world(),
           "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.chunk_fluid "
           "BEGIN SELECT RAISE(FAIL, 'refused'); END;");
  orrvik_core::log::Capture log;
  EXPECT_EQ(save(ponds), 1u);
  EXPECT_TRUE(log.contains("could not save fluid: "));
  // The mark must outlive the failure, as it is what makes the next save try again once the
  // trigger is gone.
  EXPECT_EQ((*ponds->read())->find(kDomain)->dirty_chunks, (std::set<ChunkPos>{{0, 0, 0}}));
  on_world(world(), "DROP TRIGGER temp.refuse;");
  EXPECT_EQ(save(ponds), 0u);
  EXPECT_TRUE((*ponds->read())->find(kDomain)->dirty_chunks.empty());
}

}  // namespace
}  // namespace orrvik_server::fluid
