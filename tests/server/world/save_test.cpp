// Batched saving, closing and the level-of-detail summaries of the resident world.
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/rules/lod.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::world {
namespace {

namespace lod = orrvik_core::lod;
using testing::WorldTest;
using Positions = std::vector<ChunkPos>;
using SaveTest = WorldTest;
using SummaryTest = WorldTest;

// Tests with dirty chunks in two domains need both batches to start within this budget. A smaller
// one could leave the second domain for the next call.
constexpr auto kBudget = std::chrono::milliseconds(8);

/// Makes `n` chunks of `domain` resident and dirty, along x from `first`.
Positions make_dirty(World& world, std::string_view domain, int n, int first = 0) {
  Positions out;
  for (int i = 0; i < n; ++i) {
    const ChunkPos pos{first + i, 0, 0};
    // An adopted chunk counts as unsaved, so its position joins the dirty list of the domain in
    // the order of these calls.
    EXPECT_TRUE(world.adopt_generated(domain, pos, air_chunk(pos), {}).has_value());
    out.push_back(pos);
  }
  return out;
}

TEST_F(SaveTest, FortyDirtyChunksSaveThirtyTwoAndKeepTheRestInOrder) {
  World world = open_resident();
  const Positions dirty = make_dirty(world, "overworld", 40);
  (void)calls(world);
  // One call takes at most 32 chunks of a domain. The report gives the number saved, then the
  // number still dirty: 32 and 40 - 32 = 8.
  EXPECT_EQ(world.save_dirty_within(kBudget), (SaveReport{32, 8}));
  // The rest must keep its order, so that the chunks waiting longest are written next.
  EXPECT_EQ(world.find_space("overworld")->dirty, Positions(dirty.begin() + 32, dirty.end()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE version = 1"), 32);
  EXPECT_EQ(calls(world), std::vector<std::string>{"save chunk batch"});
  EXPECT_EQ(world.save_dirty_within(kBudget), (SaveReport{8, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 40);
  EXPECT_EQ(world.save_dirty_within(kBudget), (SaveReport{0, 0}));
}

TEST_F(SaveTest, DirtyPositionWithoutAChunkIsWarnedAboutAndDropped) {
  World world = open_resident();
  make_dirty(world, "overworld", 1);
  // Puts a position on the list directly, without a chunk behind it.
  world.space_of("overworld").dirty.push_back({5, 5, 5});  // not resident
  orrvik_core::log::Capture log;
  // The position counts neither as saved nor as remaining. Were it kept, each later save would
  // meet it again.
  EXPECT_EQ(world.save_dirty_within(kBudget), (SaveReport{1, 0}));
  EXPECT_TRUE(log.contains(
      "a dirty chunk was evicted before it could be saved domain=overworld pos=5,5,5"));
  EXPECT_TRUE(world.find_space("overworld")->dirty.empty());
}

TEST_F(SaveTest, SpentBudgetLeavesLaterDomainsForTheNextCall) {
  World world = open_resident();
  make_dirty(world, "c", 2);
  make_dirty(world, "a", 3);
  make_dirty(world, "b", 4);
  // Even with no time at all, one batch is written, so repeated calls make progress. Domains go in
  // name order: a saves its 3, and the 4 of b and 2 of c remain. The next call saves b and leaves
  // c.
  EXPECT_EQ(world.save_dirty_within(std::chrono::nanoseconds(0)), (SaveReport{3, 6}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'a'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 3);
  EXPECT_EQ(world.save_dirty_within(std::chrono::nanoseconds(0)), (SaveReport{4, 2}));
}

TEST_F(SaveTest, FailedCommitKeepsTheBatchDirtyAfterThoseNotTaken) {
  World world = open_resident();
  const Positions dirty = make_dirty(world, "overworld", 34);
  // A deferred foreign key breaks only at COMMIT, which leaves the transaction open.
  on_world(world,
           "CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY);"
           "CREATE TEMP TABLE child (id INTEGER REFERENCES parent (id) "
           "  DEFERRABLE INITIALLY DEFERRED);"
           "CREATE TEMP TRIGGER break_commit AFTER INSERT ON main.chunks "
           "  BEGIN INSERT INTO child VALUES (1); END;");
  orrvik_core::log::Capture log;
  // All 32 inserts succeed and only the COMMIT fails, so nothing counts as saved and all 34 remain
  // dirty.
  EXPECT_EQ(world.save_dirty_within(kBudget), (SaveReport{0, 34}));
  // The whole chain of causes, on the one line.
  EXPECT_EQ(log.count("error could not save 32 chunks: world database error: FOREIGN KEY "
                      "constraint failed domain=overworld"),
            1u);
  // The failed batch goes behind the two chunks it had not taken: 32, 33, then 0 to 31. Chunks
  // that fail again and again thus cannot keep the others from being tried.
  Positions expected(dirty.begin() + 32, dirty.end());
  expected.insert(expected.end(), dirty.begin(), dirty.begin() + 32);
  EXPECT_EQ(world.find_space("overworld")->dirty, expected);
  // SQLite keeps the transaction open after such a COMMIT, so the save has to roll it back itself.
  // Otherwise the next batch could not begin its own.
  EXPECT_FALSE(world.db().connection().in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(calls(world), std::vector<std::string>{"save chunk batch"});

  on_world(world, "DROP TRIGGER break_commit");
  // Takes chunks 32, 33 and 0 to 29. Chunks 30 and 31 are left for the last call.
  EXPECT_EQ(world.save_dirty_within(kBudget), (SaveReport{32, 2}));
  EXPECT_EQ(world.save_dirty_within(kBudget), (SaveReport{2, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 34);
}

TEST_F(SaveTest, FailedWriteLosesNoEditAndCloseSaysSo) {
  World world = open_resident();
  make_dirty(world, "a", 3);
  make_dirty(world, "b", 2);
  // While armed, the second write of domain "a"'s batch, chunk (1, 0, 0), fails.
  on_world(world,
           "CREATE TEMP TABLE fault (armed INTEGER); INSERT INTO fault VALUES (1);"
           "CREATE TEMP TRIGGER fail_write BEFORE INSERT ON main.chunks "
           "WHEN NEW.domain = 'a' AND NEW.x = 1 AND (SELECT armed FROM fault) "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  // The failure in a does not stop b: the 2 chunks of b are saved and the 3 of a remain.
  EXPECT_EQ(world.save_dirty_within(kBudget), (SaveReport{2, 3}));
  EXPECT_EQ(world.find_space("a")->dirty, (Positions{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
  // Chunk (0, 0, 0) had been written before the fault, and the rollback removed it again. A batch
  // is stored whole or not at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'a'"), 0);

  // An edit made meanwhile joins the waiting batch once; the next batch writes it all.
  ASSERT_TRUE(world.apply("a", {orrvik_core::proto::Edit::Block{{16, 0, 0}, stone_}}, source_));
  // Chunks are 16 blocks wide, so block 16 lies in chunk (1, 0, 0), which is already waiting. The
  // list must not hold it twice.
  EXPECT_EQ(world.find_space("a")->dirty.size(), 3u);
  on_world(world, "UPDATE fault SET armed = 0");
  EXPECT_EQ(world.save_dirty_within(kBudget), (SaveReport{3, 0}));
  auto stored = world.db().load_chunk_in("a", {1, 0, 0});
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // Block 16 is local block 0 of chunk (1, 0, 0). The edit made after the failed save is in the
  // stored data, so the retry wrote the chunk as it was then, not a copy from the first attempt.
  EXPECT_EQ((*stored)->get_block_local({0, 0, 0}).cell(0), stone_);

  // While the fault lasts, close reports the loss and still closes the database.
  on_world(world, "UPDATE fault SET armed = 1");
  // Block 17 is in chunk (1, 0, 0) again, the one the trigger refuses. Its row exists by now, but
  // a BEFORE INSERT trigger also fires for an insert that would replace or update a row.
  ASSERT_TRUE(world.apply("a", {orrvik_core::proto::Edit::Block{{17, 0, 0}, dirt_}}, source_));
  ASSERT_TRUE(world.apply("b", {orrvik_core::proto::Edit::Block{{0, 0, 0}, dirt_}}, source_));
  orrvik_core::log::Capture log;
  auto closed = World::close(std::move(world));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is<orrvik_core::persist::world_error::Sql>());
  // Close counts what is still dirty at its end: the one chunk of a, since b was saved.
  EXPECT_EQ(orrvik_core::format_error_chain(closed.error()),
            "world database error\ncaused by: dirty chunks left unsaved at close: 1");
  // The first pass saved "b", so close tried once more; the second pass saved nothing.
  // Each of close's failures is named: none is held back as a repeat.
  EXPECT_EQ(log.count("could not save 1 chunks: world database error: injected domain=a"), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'b' AND x = 0"), 1);
  auto reopened = open_world();  // the connection was closed: the file opens again
  ASSERT_TRUE(reopened.has_value());
}

TEST_F(SaveTest, SavingAChunkDropsItsSummariesAtEveryLevel) {
  World world = open_resident();
  make_dirty(world, "overworld", 2);
  const orrvik_core::persist::SummaryRow rows[] = {{1, {1}}, {2, {2}}, {5, {5}}};
  ASSERT_TRUE(world.db().save_summaries("overworld", {0, 0, 0}, rows));
  ASSERT_TRUE(world.db().save_summaries("overworld", {9, 0, 0}, rows));
  EXPECT_EQ(world.db().summary_rows(), 6u);
  // Chunks 0 and 1 are saved, chunk 9 is not. The three levels stored for chunk 0 go with its
  // save, as they describe the older content, and the three of chunk 9 stay.
  EXPECT_EQ(world.save_dirty_within(kBudget), (SaveReport{2, 0}));
  EXPECT_EQ(world.db().summary_rows(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries WHERE x = 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries WHERE x = 9"), 3);
}

TEST_F(SaveTest, CloseWritesEveryDirtyChunk) {
  World world = open_resident();
  // More than the 32 of one batch, so close has to go on until the dirty list is empty.
  make_dirty(world, "overworld", 100);
  ASSERT_TRUE(World::close(std::move(world)).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'overworld' AND version = 1"), 100);
}

TEST_F(SummaryTest, LevelsOutsideOneToFiveAreRefused) {
  World world = open_resident();
  // The nearest values on either side of the valid range 1 to 5.
  for (const std::uint8_t level : {0, 6}) {
    auto got = world.summary_stored("overworld", level, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "there is no LOD level " + std::to_string(level) + "; levels run 1..=5");
  }
  world.voxelless.insert("void");
  EXPECT_TRUE(world.summary_stored("void", 1, {})
                  .error()
                  .is<orrvik_core::persist::world_error::NoVoxels>());
  // The chain holds level 1 only, so asking it for level 2 fails although 2 is a valid level.
  const SummaryChain chain{{1, {7}}};
  EXPECT_TRUE(world.adopt_summaries("overworld", 2, {}, chain)
                  .error()
                  .is<orrvik_core::persist::world_error::NoSuchLevel>());
}

TEST_F(SummaryTest, DirtyChunkIsSummarisedFreshAndNothingIsStored) {
  World world = open_resident();
  source_.fill = stone_;
  ASSERT_TRUE(world.chunk("overworld", {}, source_));
  // A planted level 1 row that does not match the chunk. Serving it would show up as a wrong
  // answer below.
  const orrvik_core::persist::SummaryRow stale[] = {{1, {0xEE}}};
  ASSERT_TRUE(world.db().save_summaries("overworld", {}, stale));
  (void)calls(world);

  auto got = world.summary_stored("overworld", 1, {});
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The expected chain, built from the resident chunk with an empty fluid layer. Entry 0 is level
  // 1 and entry 2 is level 3.
  const SummaryChain fresh = World::encode_chain(*world.resident("overworld", {}), FluidLayer(),
                                                 world.fluids, world.db().materials());
  EXPECT_EQ(**got, fresh[0].second);
  // Stored summaries are not even looked up for a dirty chunk, and only the fluid is read. The
  // single row left in the table is the planted one.
  EXPECT_EQ(calls(world), std::vector<std::string>{"load fluid"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 1);

  // Once saved (clean), the chain is stored and then served from the database.
  (void)world.save_dirty_within(kBudget);
  // Saving removed the planted row. A request for one level of a clean chunk then stores all five,
  // which is why the count below is 5.
  auto clean = world.summary_stored("overworld", 3, {});
  ASSERT_TRUE(clean.has_value() && clean->has_value());
  EXPECT_EQ(**clean, fresh[2].second);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 5);
  auto served = world.summary_stored("overworld", 3, {});
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(*served, *clean);
}

TEST_F(SummaryTest, UnknownChunkIsSummarisedOnlyThroughGeneration) {
  World world = open_resident();
  source_.fill = dirt_;
  // Without a generator the call can only look: first for a summary, then for fluid and chunk.
  // Finding none, it succeeds with an empty optional and stores nothing.
  auto none = world.summary_stored("overworld", 2, {3, 3, 3});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(calls(world), (std::vector<std::string>{"load summary", "load fluid", "load chunk"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 0);
  EXPECT_EQ(source_.generated, 0);

  // With a source the chunk is generated for the summary alone. All five levels are stored, but
  // the chunk itself is neither saved nor kept resident.
  auto made = world.summary("overworld", 2, {3, 3, 3}, source_);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(source_.generated, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(world.resident("overworld", {3, 3, 3}), nullptr);
  const auto decoded = lod::codec::decode(*made);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->level(), 2);
  EXPECT_EQ(decoded->samples()[0], *world.db().materials().to_world(dirt_));

  // Stored now: the next request is answered from the database.
  auto stored = world.summary("overworld", 2, {3, 3, 3}, source_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, *made);
  // Still 1: the second request did not generate the chunk again.
  EXPECT_EQ(source_.generated, 1);
}

TEST_F(SummaryTest, ChainNamesMaterialsByWorldIdAndUnnamedOnesAsUnknown) {
  World world = open_resident();
  const MaterialId late = *registry_.register_name("t:late");  // no world id
  Chunk chunk = Chunk::filled({}, late);
  // One corner block of stone in a chunk of the unnamed material, so the first level has both
  // kinds to tell apart.
  chunk.set_block_local({0, 0, 0}, orrvik_core::BlockValue::Full{stone_});
  const SummaryChain chain =
      World::encode_chain(chunk, FluidLayer(), world.fluids, world.db().materials());
  ASSERT_EQ(chain.size(), 5u);
  for (std::uint8_t level = 1; level <= 5; ++level) EXPECT_EQ(chain[level - 1].first, level);
  const auto first = lod::codec::decode(chain[0].second);
  ASSERT_TRUE(first.has_value());
  // Sample 0 is the stone corner and carries its world id. The samples of the unnamed material
  // carry 1, the id for unknown.
  EXPECT_EQ(first->samples()[0], *world.db().materials().to_world(stone_));
  EXPECT_EQ(first->samples()[1], 1);
  EXPECT_EQ(first->samples()[4095], 1);

  // The identity map passes ids through.
  const SummaryChain same = World::encode_chain(chunk, FluidLayer(), world.fluids,
                                                orrvik_core::persist::MaterialMap::identity());
  // With the identity map the same sample holds the registry id of the late material and not 1.
  EXPECT_EQ(lod::codec::decode(same[0].second)->samples()[1], late);
}

}  // namespace
}  // namespace orrvik_server::world
