/*
 * Checks how a World finds a chunk, first in memory, then in the database and last from the chunk
 * source, and what each path leaves in the `dirty` and `arrived` lists of its Space. Edits,
 * generated fluid, the world seed and unloading are tested on top of that. The source's
 * `generated` counter and the log of database calls show which step gave the answer. Taking the
 * log empties it, so each check covers only the calls since the one before, and the order of the
 * checks matters.
 */
#include "server/world/world.h"

#include <gtest/gtest.h>

#include "core/base/little_endian.h"
#include "core/base/log.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::world {
namespace {

namespace persist = orrvik_core::persist;
namespace proto = orrvik_core::proto;
using orrvik_core::SubNodePos;
using testing::WorldTest;
using Positions = std::vector<ChunkPos>;

// Builds an edit that sets a whole block. The material is not checked here, so a test can pass an
// id that the world must refuse.
proto::Edit block_edit(BlockPos at, MaterialId m) {
  return {proto::Edit::Block{at, m}};
}

using SeedTest = WorldTest;

// The World is opened with seed 99, so 99 shows up wherever the stored value is absent or
// unusable. An absent seed is normal and gives no warning; one of 7 or 9 bytes does.
TEST_F(SeedTest, StoredSeedOfEightBytesWinsOtherLengthsAreReplaced) {
  struct Case {
    std::optional<std::vector<std::uint8_t>> stored;
    std::uint64_t expected;
    bool warned;
  };
  // Read in little-endian order this is 1. Read the other way round it would be 2 to the power of
  // 56, so the case also pins the byte order.
  const std::vector<std::uint8_t> eight{1, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {std::nullopt, 99, false},
      {eight, 1, false},
      {std::vector<std::uint8_t>(7, 0xAA), 99, true},
      {std::vector<std::uint8_t>(9, 0xAA), 99, true},
  };
  for (const Case& c : cases) {
    // SQLite can keep recent writes in the `-wal` file beside the database. All three files go, so
    // that no case sees anything of the one before.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path_.string() + suffix);
    }
    if (c.stored) {
      // Lives only inside this branch, so the connection is closed before the World opens the same
      // database.
      auto db = open_ok();
      ASSERT_TRUE(db.set_meta(persist::meta_key::kWorldSeed, *c.stored));
    }
    orrvik_core::log::Capture log;
    World world = open_resident(99);
    EXPECT_EQ(world.seed(), c.expected);
    const auto stored = world.db().meta(persist::meta_key::kWorldSeed);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    // Whatever was there at the start, the database ends up with an eight-byte seed, so the next
    // opening finds a valid one.
    ASSERT_EQ((*stored)->size(), 8u);
    EXPECT_EQ(orrvik_core::load_le<std::uint64_t>(**stored), c.expected);
    EXPECT_EQ(log.contains("world seed is malformed"), c.warned);
  }
}

TEST_F(WorldTest, VoxellessDomainRefusesChunksAndCreatesNoSpace) {
  World world = open_resident();
  world.voxelless.insert("void");
  auto got = world.chunk("void", {0, 0, 0}, source_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "domain `void` holds no voxels; it takes entities and nothing else");
  // This is an error, not the successful `false` that means a chunk is not stored.
  EXPECT_FALSE(world.load_stored("void", {0, 0, 0}).has_value());
  EXPECT_FALSE(world.adopt_generated("void", {0, 0, 0}, air_chunk({}), {}).has_value());
  // The refusal comes before a Space is made, so asking for chunks leaves no empty domain behind.
  EXPECT_EQ(world.find_space("void"), nullptr);

  // An edit there cannot reach its chunk; the database's refusal comes along as the source.
  auto applied = world.apply("void", block_edit({17, -1, 0}, stone_), source_);
  ASSERT_FALSE(applied.has_value());
  // Block x = 17 lies in chunk 1 and y = -1 in chunk -1, because the division by 16 rounds down
  // and not towards zero.
  EXPECT_EQ(orrvik_core::format_error_chain(applied.error()),
            "could not reach the chunk holding ChunkPos { x: 1, y: -1, z: 0 }\ncaused by: domain "
            "`void` holds no voxels; it takes entities and nothing else");
  EXPECT_TRUE(world.resident_domains().empty());
  EXPECT_EQ(source_.generated, 0);
}

TEST_F(WorldTest, MissingChunkIsGeneratedOnceDirtyAndArrived) {
  World world = open_resident(1234);
  source_.fill = stone_;
  auto first = world.chunk("overworld", {1, 2, 3}, source_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(source_.generated, 1);
  EXPECT_EQ(source_.last_seed, 1234u);
  const Space& space = *world.find_space("overworld");
  // A generated chunk exists only in memory until it is saved, hence dirty.
  EXPECT_EQ(space.dirty, (Positions{{1, 2, 3}}));
  EXPECT_EQ(space.arrived, (Positions{{1, 2, 3}}));
  // The database was asked once before the source was. Nothing was written, since the chunk waits
  // for a save and its fluid is dry.
  EXPECT_EQ(calls(world), std::vector<std::string>{"load chunk"});

  auto again = world.chunk("overworld", {1, 2, 3}, source_);
  ASSERT_TRUE(again.has_value());
  // Compares pointers: the second call returns the same resident chunk, not an equal copy.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(source_.generated, 1);
  EXPECT_TRUE(calls(world).empty());  // memory answered
  EXPECT_EQ(world.resident("overworld", {1, 2, 3}), *first);
}

TEST_F(WorldTest, StoredChunkLoadsCleanAndLoadStoredNeverGenerates) {
  {
    World world = open_resident();
    source_.fill = dirt_;
    ASSERT_TRUE(world.chunk("overworld", {0, 0, 0}, source_).has_value());
    // Closing writes the dirty chunk out, which is what the second World relies on to find it.
    ASSERT_TRUE(World::close(std::move(world)).has_value());
  }
  World world = open_resident();
  auto absent = world.load_stored("overworld", {5, 5, 5});
  ASSERT_TRUE(absent.has_value());
  // Not being stored is a successful answer of `false`, and it makes nothing resident.
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(world.resident_positions("overworld").empty());

  auto stored = world.load_stored("overworld", {0, 0, 0});
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored);
  EXPECT_EQ(world.load_stored("overworld", {0, 0, 0}), true);  // already resident
  const Space& space = *world.find_space("overworld");
  EXPECT_TRUE(space.dirty.empty());
  // The inner braces stand for one position at the origin, not for an empty list. A loaded chunk
  // has arrived but matches its row, so it is not dirty.
  EXPECT_EQ(space.arrived, (Positions{{}}));
  EXPECT_EQ(world.resident("overworld", {})->get_block_local({3, 3, 3}).cell(0), dirt_);
  // Three requests but two database calls: one for the absent chunk, one for the stored chunk,
  // none once it was resident.
  EXPECT_EQ(calls(world), (std::vector<std::string>{"load chunk", "load chunk"}));
  EXPECT_EQ(source_.generated, 1);  // only the first run generated

  // A stored chunk comes back through `chunk` too, without generation.
  auto via_chunk = open_resident();
  ASSERT_TRUE(via_chunk.chunk("overworld", {0, 0, 0}, source_).has_value());
  // The counter belongs to the fixture's source and runs on across all three Worlds, so 1 means
  // that only the very first one generated.
  EXPECT_EQ(source_.generated, 1);
  EXPECT_TRUE(via_chunk.find_space("overworld")->dirty.empty());
}

TEST_F(WorldTest, AdoptionKeepsAResidentChunkAndStoresOnlyWetFluid) {
  World world = open_resident();
  source_.fill = stone_;
  ASSERT_TRUE(world.chunk("overworld", {0, 0, 0}, source_).has_value());
  (void)calls(world);

  // Succeeds without replacing anything: the stone chunk stays and the dirt is dropped, so a late
  // result cannot overwrite a chunk already in use.
  ASSERT_TRUE(world.adopt_generated("overworld", {0, 0, 0}, Chunk::filled({}, dirt_), {}));
  EXPECT_EQ(world.resident("overworld", {})->get_block_local({}).cell(0), stone_);
  // The position is not listed a second time either.
  EXPECT_EQ(world.find_space("overworld")->arrived.size(), 1u);

  // Dry: no fluid row, no call.
  ASSERT_TRUE(world.adopt_generated("overworld", {1, 0, 0}, Chunk::filled({1, 0, 0}, dirt_), {}));
  EXPECT_TRUE(calls(world).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_fluid"), 0);

  // Wet: stored at once.
  FluidLayer wet;
  // A non-zero entry makes the layer wet. The exact value matters below, where the loaded layer
  // must equal this one.
  wet.set(1, 2, 3, (1u << 5) | 10u);
  ASSERT_TRUE(world.adopt_generated("mine/a", {2, 0, 0}, Chunk::filled({2, 0, 0}, dirt_), wet));
  EXPECT_EQ(calls(world), std::vector<std::string>{"store generated fluid"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_fluid WHERE domain = 'mine/a'"), 1);
  auto fluid = world.load_fluid("mine/a", {2, 0, 0});
  // Two levels to unwrap: the outer one fails on a database error, the inner one is empty when the
  // chunk has no fluid row.
  ASSERT_TRUE(fluid.has_value() && fluid->has_value());
  EXPECT_EQ(**fluid, wet);
  EXPECT_EQ(calls(world), std::vector<std::string>{"load fluid"});

  const Space& space = *world.find_space("overworld");
  // Both lists keep the order of adoption. The chunk of `mine/a` is missing because each domain
  // has its own Space.
  EXPECT_EQ(space.dirty, (std::vector<ChunkPos>{{0, 0, 0}, {1, 0, 0}}));
  EXPECT_EQ(space.arrived, (std::vector<ChunkPos>{{0, 0, 0}, {1, 0, 0}}));
}

TEST_F(WorldTest, FailedFluidStoreIsLoggedAndTheChunkAdoptedAnyway) {
  World world = open_resident();
  // Fails inserts into the fluid table alone, so the rest of the database goes on working and the
  // chunk lookup below still succeeds.
  on_world(world,
           "CREATE TEMP TRIGGER no_fluid BEFORE INSERT ON main.chunk_fluid "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  FluidLayer wet;
  wet.set(0, 0, 0, (1u << 5) | 3u);
  orrvik_core::log::Capture log;
  source_.fluid = wet;
  ASSERT_TRUE(world.chunk("overworld", {4, 0, 0}, source_).has_value());
  EXPECT_EQ(log.count("could not store generated fluid: world database error pos=4,0,0"), 1u);
  EXPECT_NE(world.resident("overworld", {4, 0, 0}), nullptr);
  // The chunk is still marked for saving; only its fluid row was lost.
  EXPECT_EQ(world.find_space("overworld")->dirty.size(), 1u);
}

TEST_F(WorldTest, UnregisteredMaterialIsRefusedBeforeAnythingLoads) {
  World world = open_resident();
  // Known to the registry, but added after the World was opened, so the World has no id to store
  // it under.
  const MaterialId late = *registry_.register_name("t:late");  // no world id
  // An id that was never registered and one registered too late are refused with the same message.
  for (const MaterialId m : {MaterialId{512}, late}) {
    auto applied = world.apply("overworld", block_edit({0, 0, 0}, m), source_);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().message(),
              "material id " + std::to_string(m) + " is not registered on this server");
  }
  EXPECT_EQ(source_.generated, 0);
  // The material is checked first, so a refused edit neither creates a Space nor touches the
  // database or the source.
  EXPECT_EQ(world.find_space("overworld"), nullptr);
  EXPECT_TRUE(calls(world).empty());
}

TEST_F(WorldTest, EditsWriteTheirFormAndCountWhatTheyRemoved) {
  World world = open_resident();
  source_.fill = stone_;
  // Dividing by 16 and rounding down: -1 gives -1, 20 gives 1 and 33 gives 2.
  const BlockPos at{-1, 20, 33};  // chunk (-1, 1, 2)
  const ChunkPos chunk{-1, 1, 2};

  // One cell of dirt into stone: one stone unit removed.
  auto cell = world.apply("overworld", {proto::Edit::SubNode{at.cell(4), dirt_}}, source_);
  ASSERT_TRUE(cell.has_value()) << cell.error().message();
  EXPECT_EQ(cell->chunk, chunk);
  ASSERT_EQ(cell->removed.size(), 1u);
  EXPECT_EQ(cell->removed[0].material, stone_);
  // Units count cells, and a block has 27 of them, so one replaced cell is one unit.
  EXPECT_EQ(cell->removed[0].units, 1u);

  // A partial block of all 27 cells is a whole block; it removes 26 stone and 1 dirt.
  auto whole =
      world.apply("overworld", {proto::Edit::Partial{at, dirt_, orrvik_core::kAllCells}}, source_);
  ASSERT_TRUE(whole.has_value());
  // The cell that was already dirt does not count as removed, because it keeps its material. That
  // leaves 27 - 1 = 26 units of stone as the only entry.
  ASSERT_EQ(whole->removed.size(), 1u);
  EXPECT_EQ(whole->removed[0].material, stone_);
  EXPECT_EQ(whole->removed[0].units, 26u);
  const auto view = world.resident("overworld", chunk)->get_block(at);
  ASSERT_TRUE(view.has_value());
  // The form follows from the content, not from the kind of edit: a partial edit with a full mask
  // is held as a full block.
  EXPECT_EQ(view->form(), orrvik_core::block::Form::Full);

  // Writing the same again removes nothing but still marks the chunk dirty.
  world.space_of("overworld").dirty.clear();
  auto same = world.apply("overworld", block_edit(at, dirt_), source_);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->removed.empty());
  EXPECT_EQ(world.find_space("overworld")->dirty, Positions{chunk});

  // A partial mask: air in the other cells; block_cells reads the result.
  ASSERT_TRUE(world.apply("overworld", {proto::Edit::Partial{at, stone_, 0b101}}, source_));
  auto cells = world.block_cells("overworld", at, source_);
  ASSERT_TRUE(cells.has_value());
  // Starts as all zeros, which is air. The mask 0b101 has bits 0 and 2 set, so those two cells
  // become stone, and the other 25 lose the dirt they held.
  CellMaterials expected{};
  expected[0] = stone_;
  expected[2] = stone_;
  EXPECT_EQ(*cells, expected);
  // Four edits and one read all worked on the chunk that the first edit brought in.
  EXPECT_EQ(source_.generated, 1);
}

TEST_F(WorldTest, OnlyCleanChunksUnload) {
  World world = open_resident();
  EXPECT_FALSE(world.unload("overworld", {0, 0, 0}));  // no Space
  ASSERT_TRUE(world.chunk("overworld", {0, 0, 0}, source_).has_value());
  ASSERT_TRUE(world.chunk("overworld", {1, 0, 0}, source_).has_value());
  EXPECT_FALSE(world.unload("overworld", {0, 0, 0}));  // dirty
  EXPECT_NE(world.resident("overworld", {0, 0, 0}), nullptr);

  // Both generated chunks are dirty, and the 2 counts them. Once saved they are clean, which is
  // what allows the unload that was refused above.
  EXPECT_EQ(world.save_dirty_within(std::chrono::milliseconds(8)), (SaveReport{2, 0}));
  EXPECT_TRUE(world.unload("overworld", {0, 0, 0}));
  EXPECT_EQ(world.resident("overworld", {0, 0, 0}), nullptr);
  // Unloading also takes the position out of `arrived`, so the list does not point to a chunk that
  // has gone.
  EXPECT_EQ(world.find_space("overworld")->arrived, (Positions{{1, 0, 0}}));
  EXPECT_FALSE(world.unload("overworld", {0, 0, 0}));  // gone
}

TEST_F(WorldTest, ResidentPositionsAreSortedAndDomainsListedInByteOrder) {
  World world = open_resident();
  // Sorted by x, then y, then z, as signed numbers: 9 comes before 10, and {0, -1, 5} before {0,
  // 0, -7} because y decides before z is looked at.
  const std::vector<ChunkPos> sorted{{-3, 9, 9}, {-3, 10, -1}, {0, -1, 5}, {0, 0, -7}, {2, 0, 0}};
  // Adopted in reverse, so the expected order cannot come from the order of insertion.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    ASSERT_TRUE(world.adopt_generated("b", *it, air_chunk(*it), {}));
  }
  (void)world.space_of("a");
  EXPECT_EQ(world.resident_positions("b"), sorted);
  EXPECT_TRUE(world.resident_positions("zzz").empty());
  // Asking for the positions of an unknown domain must not create it.
  EXPECT_EQ(world.find_space("zzz"), nullptr);
  // `a` was made after `b` and holds no chunks, yet it is listed, and listed first.
  EXPECT_EQ(world.resident_domains(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace orrvik_server::world
