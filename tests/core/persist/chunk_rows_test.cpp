/*
 * Exercises the rows a world database keeps per chunk: the blocks, the fluid layer and the
 * summaries, each found by domain and position. Blocks and fluids are stored with the world's own
 * ids and translated to the run's ids on loading, so several tests reopen the world with another
 * registration order. Materials must be registered before the world is opened, and fluids must be
 * reconciled after it, or there is no mapping to use. The database also keeps a running count of
 * summary rows, which has to agree with the table after saves, replacements, failures and
 * removals.
 */
#include <gtest/gtest.h>

#include "core/fluid/codec.h"
#include "core/persist/world_db.h"
#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using fluid::layer::FluidLayer;
using ChunkRowsTest = testing::WorldFixture;

// Blocks not listed stay at word 0, so a test names just the wet ones by their index in the 4096
// blocks of a chunk.
FluidLayer layer_of(std::initializer_list<std::pair<std::size_t, fluid::Fluid>> words) {
  std::vector<fluid::Fluid> all(4096, 0);
  for (const auto& [i, w] : words) all[i] = w;
  return FluidLayer::from_blocks(all);
}

// Each row's single byte equals its level, so the bytes read back tell which level they came from.
std::vector<SummaryRow> summaries(std::initializer_list<std::uint8_t> levels) {
  std::vector<SummaryRow> rows;
  for (const std::uint8_t level : levels)
    rows.emplace_back(level, std::vector<std::uint8_t>{level});
  return rows;
}

TEST_F(ChunkRowsTest, ChunksSurviveCloseAndReopen) {
  ASSERT_TRUE(registry_.register_name("m:stone").has_value());
  const MaterialId stone = *registry_.id_of("m:stone");
  const ChunkPos pos{-3, 0, 12};
  {
    // The inner scope ends this connection's life before the world is opened again below.
    auto db = open_ok();
    Chunk chunk = Chunk::filled(pos, stone);
    // One block that differs from the rest shows that positions survive too, not just the fill
    // material.
    chunk.set_block_local({1, 2, 3}, block::Full{material::kAir});
    ASSERT_TRUE(db.save_summaries("overworld", pos, summaries({1, 2})).has_value());
    const ChunkBlob blobs[] = {{pos, *db.encode("overworld", pos, chunk)}};
    ASSERT_TRUE(db.save_chunk_blobs("overworld", blobs).has_value());
    EXPECT_EQ(db.summary_rows(), 0u);  // saving a chunk drops its summaries
    EXPECT_EQ(count("SELECT version FROM chunks"), 1);
  }
  // Another run registers a material first: runtime ids move, the chunk does not.
  registry_ = material::Registry();
  ASSERT_TRUE(registry_.register_name("m:first").has_value());
  ASSERT_TRUE(registry_.register_name("m:stone").has_value());
  auto db = open_ok();
  auto loaded = db.load_chunk_in("overworld", pos);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  const Chunk& chunk = **loaded;
  EXPECT_EQ(chunk.get_block_local({0, 0, 0}).cells()[0], *registry_.id_of("m:stone"));
  EXPECT_EQ(chunk.get_block_local({1, 2, 3}).cells()[0], material::kAir);
  // The domain is part of the key: the same position elsewhere is empty, as is another position in
  // the same domain.
  EXPECT_FALSE(db.load_chunk_in("mine/a", pos)->has_value());
  EXPECT_FALSE(db.load_chunk_in("overworld", {0, 0, 0})->has_value());
}

TEST_F(ChunkRowsTest, ChunkCodecFailuresNameTheChunk) {
  auto db = open_ok();
  // The row is written with plain SQL because a saved chunk would not give a blob of one byte.
  ASSERT_TRUE(db.connection()
                  .execute_batch("INSERT INTO chunks VALUES ('mine/a', 1, 2, 3, 1, X'05')")
                  .has_value());
  auto loaded = db.load_chunk_in("mine/a", {1, 2, 3});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().is<world_error::Chunk>());
  EXPECT_EQ(format_error_chain(loaded.error()),
            "chunk at (1, 2, 3) in domain `mine/a`\ncaused by: chunk blob is 1 bytes, shorter "
            "than the 2-byte header");

  const MaterialId late = *registry_.register_name("m:late");  // after the world opened
  // The chunk itself sits at the origin, so the position in the message comes from the argument,
  // not from the chunk.
  auto encoded = db.encode("d", {-1, 0, 1}, Chunk::filled({}, late));
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().message(), "chunk at (-1, 0, 1) in domain `d`");
}

// A missing row is a success holding an empty optional, not an error. The arrow reaches through
// the outer result to test the inner optional.
TEST_F(ChunkRowsTest, MissingRowsLoadAsNothing) {
  auto db = open_ok();
  EXPECT_FALSE(db.load_chunk_fluid_in("overworld", {0, 0, 0})->has_value());
  EXPECT_FALSE(db.load_summary("overworld", 1, {0, 0, 0})->has_value());
}

TEST_F(ChunkRowsTest, FluidRowsFollowTheLayer) {
  auto db = open_ok();
  fluid::Fluids fluids;
  fluid::Registered lava;
  lava.name = "m:lava";
  fluid::Registered water;
  water.name = "m:water";
  // Registration order sets the ids: lava becomes 1 and water 2, and the first reconcile gives the
  // world the same numbers.
  ASSERT_TRUE(fluids.register_fluid(lava).has_value());
  ASSERT_TRUE(fluids.register_fluid(water).has_value());
  ASSERT_TRUE(db.reconcile_fluids(fluids).has_value());
  {
    // The next run registers water first: world ids stay, runtime ids swap.
    auto next = open_ok();
    fluid::Fluids swapped;
    ASSERT_TRUE(swapped.register_fluid(water).has_value());
    ASSERT_TRUE(swapped.register_fluid(lava).has_value());
    ASSERT_TRUE(next.reconcile_fluids(swapped).has_value());
    const ChunkPos pos{4, -1, 9};
    // In the swapped registry water is runtime id 1, so this is water of amount 20 at block 10.
    const FluidLayer wet = layer_of({{10, fluid::make_word(1, 20)}});  // runtime water
    ASSERT_TRUE(next.save_chunk_fluid_in("overworld", pos, wet).has_value());
    // Stored with water's world id (2), read back with its runtime id (1).
    auto conn = raw();
    // A separate connection reads the raw bytes, since loading through the database would
    // translate the ids back and hide what was stored.
    auto row = conn.prepare("SELECT data FROM chunk_fluid");
    ASSERT_TRUE(row->step_row().has_value());
    const auto stored = fluid::codec::decode(*row->column_blob(0));
    EXPECT_EQ(stored->at(10), fluid::make_word(2, 20));
    EXPECT_EQ(**next.load_chunk_fluid_in("overworld", pos), wet);
    EXPECT_FALSE(next.load_chunk_fluid_in("other", pos)->has_value());

    // A dry layer deletes the row and the chunk's summaries.
    ASSERT_TRUE(next.save_summaries("overworld", pos, summaries({1, 2})).has_value());
    ASSERT_TRUE(next.save_chunk_fluid_in("overworld", pos, FluidLayer()).has_value());
    EXPECT_FALSE(next.load_chunk_fluid_in("overworld", pos)->has_value());
    EXPECT_FALSE(next.load_summary("overworld", 1, pos)->has_value());
    EXPECT_EQ(next.summary_rows(), 0u);
  }
}

TEST_F(ChunkRowsTest, StoredFluidThatCannotLoad) {
  auto db = open_ok();
  const ChunkPos pos{1, 2, 3};
  // OR REPLACE lets the second payload take the place of the first at the same position.
  auto insert = [&](const std::vector<std::uint8_t>& payload) {
    auto st =
        db.connection().prepare("INSERT OR REPLACE INTO chunk_fluid VALUES ('d', 1, 2, 3, ?1)");
    ASSERT_TRUE(st->bind_blob(1, payload).has_value());
    ASSERT_TRUE(st->execute().has_value());
  };
  fluid::Fluids fluids;
  fluid::Registered water;
  water.name = "m:water";
  ASSERT_TRUE(fluids.register_fluid(water).has_value());
  ASSERT_TRUE(db.reconcile_fluids(fluids).has_value());

  // The payload itself is well formed, but this world knows water alone, as id 1. Id 3 therefore
  // fails in translation, not in decoding.
  insert(fluid::codec::encode(layer_of({{0, fluid::make_word(3, 5)}})));
  auto unmapped = db.load_chunk_fluid_in("d", pos);
  ASSERT_FALSE(unmapped.has_value());
  EXPECT_TRUE(unmapped.error().is<world_error::FluidId>());
  EXPECT_EQ(format_error_chain(unmapped.error()),
            "fluid for chunk at (1, 2, 3)\ncaused by: world fluid id 3 has no counterpart in this "
            "world's fluid table");

  // Amount 28 is no state a block can be in.
  insert({1, 0x00, 0x10, static_cast<std::uint8_t>(fluid::make_word(1, 28)),
          static_cast<std::uint8_t>(fluid::make_word(1, 28) >> 8)});
  auto bad = db.load_chunk_fluid_in("d", pos);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<world_error::Fluid>());
  EXPECT_EQ(bad.error().message(), "fluid for chunk at (1, 2, 3) in domain `d`");
  // The cast gives null for a source of another type, so this checks that the decoder's own error
  // is kept as the cause.
  EXPECT_NE(dynamic_cast<const fluid::codec::FluidDecodeError*>(bad.error().source()), nullptr);
}

TEST_F(ChunkRowsTest, SummaryCountFollowsWrites) {
  auto db = open_ok();
  const ChunkPos pos{0, 0, 0};
  ASSERT_TRUE(db.save_summaries("overworld", pos, summaries({1})).has_value());
  EXPECT_EQ(db.summary_rows(), 1u);
  // Level 1 again and a new level 2: one more row; the later bytes of a level win.
  std::vector<SummaryRow> batch = summaries({1, 2});
  // Level 2 is now in the batch twice, first as {2} and then as {9, 9}. Level 1 is replaced, level
  // 2 added and then replaced, so the count goes from 1 to 2.
  batch.emplace_back(2, std::vector<std::uint8_t>{9, 9});
  ASSERT_TRUE(db.save_summaries("overworld", pos, batch).has_value());
  EXPECT_EQ(db.summary_rows(), 2u);
  EXPECT_EQ(**db.load_summary("overworld", 2, pos), (std::vector<std::uint8_t>{9, 9}));
  EXPECT_FALSE(db.load_summary("nether", 2, pos)->has_value());
  // An empty batch succeeds and leaves the stored rows alone; it does not clear them.
  ASSERT_TRUE(db.save_summaries("overworld", pos, {}).has_value());
  EXPECT_EQ(db.summary_rows(), 2u);

  // Deleting more rows than counted stops at 0.
  ASSERT_TRUE(db.save_summaries("overworld", pos, summaries({3})).has_value());
  // The table holds three rows while the count is pushed down to 2. Forgetting all three would
  // take it to -1, which an unsigned count would show as a huge number.
  db.add_summary_rows(-1);
  EXPECT_EQ(db.summary_rows(), 2u);
  ASSERT_TRUE(db.forget_summaries("overworld", pos).has_value());
  EXPECT_EQ(db.summary_rows(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 0);
}

// The trigger lets levels 1 and 2 in and refuses level 3. SQLite's ABORT undoes just the statement
// that hit it, so rows from earlier statements vanish only if the batch shares one transaction.
// The count must not move either.
TEST_F(ChunkRowsTest, AFailedSummaryBatchWritesNothing) {
  auto db = open_ok();
  ASSERT_TRUE(db.connection()
                  .execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON chunk_summaries WHEN "
                                 "NEW.level = 3 BEGIN SELECT RAISE(ABORT, 'no room'); END")
                  .has_value());
  auto failed = db.save_summaries("overworld", {0, 0, 0}, summaries({1, 2, 3}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<world_error::Sql>());
  EXPECT_EQ(db.summary_rows(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 0);
}

TEST_F(ChunkRowsTest, RemovingADomain) {
  auto db = open_ok();
  auto& conn = db.connection();
  ASSERT_TRUE(
      conn.execute_batch("INSERT INTO chunks VALUES ('mine/a', 0, 0, 0, 1, X'00'), "
                         "('overworld', 0, 0, 0, 1, X'00');"
                         "INSERT INTO chunk_fluid VALUES ('mine/a', 0, 0, 0, X'00');"
                         "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data) "
                         "VALUES ('mine/a', 0, 0, 0, 1, X'00');")
          .has_value());
  // Summaries go through the database and not plain SQL, so that they are counted: two here and
  // one for the overworld make 3.
  ASSERT_TRUE(db.save_summaries("mine/a", {0, 0, 0}, summaries({1, 2})).has_value());
  ASSERT_TRUE(db.save_summaries("overworld", {0, 0, 0}, summaries({1})).has_value());

  auto refused = db.remove_domain("overworld");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<world_error::OverworldIsNotDestroyable>());
  // The refusal must come before anything is deleted, so both chunk rows are still there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2);

  // Removing a domain that has no rows is no error and changes no count.
  ASSERT_TRUE(db.remove_domain("empty").has_value());
  EXPECT_EQ(db.summary_rows(), 3u);

  ASSERT_TRUE(db.remove_domain("mine/a").has_value());
  // The two rows of the removed domain are taken off the count, 3 - 2 = 1.
  EXPECT_EQ(db.summary_rows(), 1u);
  for (const char* table : {"chunks", "chunk_fluid", "entities", "chunk_summaries"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE domain = 'mine/a'"), 0)
        << table;
  }
  // This row shares its position with the removed one and differs in domain alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'overworld'"), 1);
}

}  // namespace
}  // namespace orrvik_core::persist
