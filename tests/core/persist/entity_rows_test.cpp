/*
 * Checks how entities are stored as rows of a world database, grouped by domain and chunk, and how
 * they load again. Tests save through WorldDb and inspect the raw bytes, or plant raw rows and
 * load them through WorldDb, which covers the current format 4 and the older ones. Reopening the
 * world with names registered in another order makes runtime and world material ids differ, so a
 * missed translation shows up. Loads and batch saves are all or nothing: one bad row fails its
 * chunk, and one bad entity or statement leaves the whole batch unwritten.
 */
#include <gtest/gtest.h>

#include <bit>

#include "core/base/log.h"
#include "core/ent/store.h"
#include "core/persist/migrate.h"
#include "core/persist/world_db.h"
#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ent::Entity;
using EntityRowsTest = testing::WorldFixture;

// The raw SQL in insert_row and rows, and the expected error texts, spell this domain out as a
// literal, so they have to change together with it.
constexpr std::string_view kDomain = "overworld";

// Builds an entity that is told apart by its model, which the batch tests compare to see which
// rows survived and in what order.
Entity named(std::string model) {
  Entity e;
  e.source = "m";
  e.model = std::move(model);
  return e;
}

Bytes zeros(std::size_t n) {
  return Bytes(n, 0);
}

Bytes f32(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes two lowercase digits per byte, high half first, for use inside an SQL x'...' blob
// literal.
std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Adds raw row access to the world fixture. save goes through WorldDb, while insert_row and rows
// use plain SQL, so a test can plant versions and bytes that WorldDb would not write and can see
// stored bytes before any decoding or id translation.
class EntityRows : public EntityRowsTest {
 protected:
  /// Saves one chunk's entities as the only entry of a batch.
  WorldResult<void> save(WorldDb& db, const ChunkPos& pos, std::vector<Entity> entities) {
    // The span points at this local, so the chunk has to stay alive until the batch call returns.
    const ChunkEntities chunk{pos, std::move(entities)};
    return db.save_chunk_entities_batch_in(kDomain, std::span(&chunk, 1));
  }

  // Nothing is checked here: the version column and the blob are independent, so a test can pair
  // any version with any bytes.
  void insert_row(const ChunkPos& pos, std::int64_t version, const Bytes& data) {
    exec(
        "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data) VALUES "
        "('overworld', " +
        std::to_string(pos.x) + ", " + std::to_string(pos.y) + ", " + std::to_string(pos.z) + ", " +
        std::to_string(version) + ", x'" + hex(data) + "')");
  }

  std::vector<std::pair<std::int64_t, Bytes>> rows(const ChunkPos& pos) {
    auto conn = raw();
    auto st = conn.prepare(
        "SELECT version, data FROM entities WHERE domain = 'overworld' AND chunk_x = ?1 AND "
        "chunk_y = ?2 AND chunk_z = ?3 ORDER BY id");
    (void)st->bind_int64(1, pos.x);
    (void)st->bind_int64(2, pos.y);
    (void)st->bind_int64(3, pos.z);
    // Rows come out by id, which follows the order of insertion, so the result can be compared
    // with the order of the saved entities.
    std::vector<std::pair<std::int64_t, Bytes>> out;
    while (*st->step()) out.emplace_back(*st->column_int64(0), *st->column_blob(1));
    return out;
  }
};

TEST_F(EntityRows, MinimalEntityIs48Bytes) {
  auto db = open_ok();
  Entity e;
  e.source = "m";
  ASSERT_TRUE(save(db, {0, 0, 0}, {e}));
  // The parts add up to 3 + 20 + 12 + 4 + 6 + 2 + 1 = 48 bytes. 00 00 80 3F is the default speed
  // of 1.0, the six zeros are absent optional fields, 01 6D is the source as a length and its
  // letter, and the last zero is the absent extra data.
  const Bytes expected = cat(
      {zeros(3), zeros(20), zeros(12), {0x00, 0x00, 0x80, 0x3F}, zeros(6), {0x01, 0x6D}, {0x00}});
  ASSERT_EQ(expected.size(), 48u);
  EXPECT_EQ(rows({0, 0, 0}), (std::vector<std::pair<std::int64_t, Bytes>>{{4, expected}}));
}

TEST_F(EntityRows, NametagsHaveTheirStoredForms) {
  auto db = open_ok();
  Entity player;
  player.source = "m";
  ent::Nametag::Player tag;
  for (std::size_t i = 0; i < 32; ++i) tag.uuid.bytes[i] = static_cast<std::uint8_t>(i + 1);
  player.nametag = ent::Nametag{tag};
  Entity label;
  label.source = "m";
  label.nametag = ent::Nametag{ent::Nametag::Text{"Bo"}};
  ASSERT_TRUE(save(db, {0, 0, 0}, {player, label}));

  const auto stored = rows({0, 0, 0});
  ASSERT_EQ(stored.size(), 2u);
  // The nametag follows the chunk, local, yaw, pitch, velocity, speed and four absent fields.
  constexpr std::size_t kAt = 3 + 20 + 12 + 4 + 4;
  // A player tag is 01 for present, 01 for the player form and then 32 raw id bytes without a
  // length, 34 bytes in all. The text form below has 00 in second place and a length of 2 before
  // its letters, which makes 5.
  Bytes uuid_form{0x01, 0x01};
  for (std::size_t i = 0; i < 32; ++i) uuid_form.push_back(static_cast<std::uint8_t>(i + 1));
  EXPECT_EQ(Bytes(stored[0].second.begin() + kAt, stored[0].second.begin() + kAt + 34), uuid_form);
  EXPECT_EQ(Bytes(stored[1].second.begin() + kAt, stored[1].second.begin() + kAt + 5),
            (Bytes{0x01, 0x00, 0x02, 'B', 'o'}));

  auto loaded = db.load_chunk_entities_in(kDomain, {0, 0, 0});
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], player);
  EXPECT_EQ((*loaded)[1], label);
}

TEST_F(EntityRows, BatchReplacesListedChunksInOrder) {
  {
    auto db = open_ok();
    // A chunk without rows loads as an empty list and not as an error.
    auto empty = db.load_chunk_entities_in(kDomain, {5, 5, 5});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    const std::vector<ChunkEntities> batch{{{1, 2, 3}, {named("a"), named("b"), named("c")}},
                                           {{-1, 0, 7}, {named("d")}},
                                           {{9, 9, 9}, {named("e")}}};
    ASSERT_TRUE(db.save_chunk_entities_batch_in(kDomain, batch));
    // Another domain's rows of the same chunk are its own.
    const std::vector<ChunkEntities> other{{{1, 2, 3}, {named("z")}}};
    ASSERT_TRUE(db.save_chunk_entities_batch_in("mine", other));
  }
  // Opening the world again makes the second batch work on rows that an earlier run wrote.
  auto db = open_ok();
  // The first chunk goes from a, b, c to c, a, which shows that old rows are removed and the new
  // order is kept. An empty entity list clears its chunk.
  const std::vector<ChunkEntities> again{{{1, 2, 3}, {named("c"), named("a")}}, {{-1, 0, 7}, {}}};
  ASSERT_TRUE(db.save_chunk_entities_batch_in(kDomain, again));

  auto first = db.load_chunk_entities_in(kDomain, {1, 2, 3});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].model, "c");
  EXPECT_EQ((*first)[1].model, "a");
  EXPECT_TRUE(db.load_chunk_entities_in(kDomain, {-1, 0, 7})->empty());
  EXPECT_EQ(db.load_chunk_entities_in(kDomain, {9, 9, 9})->size(), 1u);  // not listed
  EXPECT_EQ(db.load_chunk_entities_in("mine", {1, 2, 3})->at(0).model, "z");
}

TEST_F(EntityRows, OlderFormatsLoad) {
  for (const char* name : {"t:a", "t:b"}) ASSERT_TRUE(registry_.register_name(name));
  { auto db = open_ok(); }
  // The first open fixed the world ids with t:a before t:b. Registering the names in reverse gives
  // t:a a runtime id that differs from its world id, so a load that skipped the translation would
  // return the wrong material.
  registry_ = material::Registry();
  for (const char* name : {"t:b", "t:a"}) ASSERT_TRUE(registry_.register_name(name));
  auto db = open_ok();
  const MaterialId a = *registry_.id_of("t:a");
  const WorldMaterialId wa = *db.materials().to_world(a);
  ASSERT_NE(a, wa);

  // These 35 zero bytes are the chunk, the local position with yaw and pitch, and the velocity,
  // which start every format used here.
  const Bytes head = cat({zeros(3), zeros(20), zeros(12)});
  // Format 1: no speed, no item.
  insert_row({0, 0, 1}, 1,
             cat({head,
                  {0x01},
                  f32(1.5f),
                  f32(2.5f),
                  {0x01, 0x03, 'm', 'd', 'l'},
                  {0x01, 0x05, 0x0A},
                  {0x00, 0x00},
                  {0x01, 'm'},
                  {0x01, 0x02, 0xAA, 0xBB}}));
  // Formats 2 and 3: an item with a shape and a detail but no cells.
  const Bytes v2 =
      cat({head,
           f32(2.0f),
           {0x00, 0x00},
           {0x01, static_cast<std::uint8_t>(wa), 0x05, 0x01, 0x07, 0x01, 0x02, 'h', 'i'},
           {0x00, 0x00, 0x00},
           {0x01, 'm'},
           {0x00}});
  // Formats 2 and 3 share one layout for this entity, so the same bytes go in twice under
  // different versions. Both rows belong to one chunk and have to load together.
  insert_row({0, 0, 2}, 2, v2);
  insert_row({0, 0, 2}, 3, v2);

  auto one = db.load_chunk_entities_in(kDomain, {0, 0, 1});
  ASSERT_TRUE(one.has_value()) << format_error_chain(one.error());
  ASSERT_EQ(one->size(), 1u);
  Entity expected;
  expected.collider = phys::Shape{1.5f, 2.5f};
  expected.model = "mdl";
  expected.health = ent::Health{5, 10};
  expected.source = "m";
  expected.extra = Bytes{0xAA, 0xBB};
  EXPECT_EQ((*one)[0], expected);
  // Format 1 has no speed, so the load fills in 1.0. Comparing the bits pins the exact value,
  // 0x3F800000.
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*one)[0].speed), 0x3F800000u);

  auto two = db.load_chunk_entities_in(kDomain, {0, 0, 2});
  ASSERT_TRUE(two.has_value()) << format_error_chain(two.error());
  ASSERT_EQ(two->size(), 2u);
  for (const auto& e : *two) {
    EXPECT_EQ(e.speed, 2.0f);
    ASSERT_TRUE(e.item.has_value());
    // The row holds the world id wa, and the loaded item has to carry this run's runtime id.
    EXPECT_EQ(e.item->material, a);
    EXPECT_EQ(e.item->units, 5u);
    EXPECT_EQ(e.item->shape.cut_mask(), 7u);
    EXPECT_EQ(e.item->cells, nullptr);
    EXPECT_EQ(e.item->detail, (Bytes{'h', 'i'}));
  }
}

TEST_F(EntityRows, UnreadableRowsFailTheWholeChunk) {
  { auto db = open_ok(); }
  struct Case {
    std::int64_t version;
    Bytes data;
    std::string reason;
  };
  // This is the 48-byte minimal entity again, readable as format 4, so in the cases that use it
  // the version alone causes the failure.
  const Bytes good = cat({zeros(35), {0x00, 0x00, 0x80, 0x3F}, zeros(6), {0x01, 'm', 0x00}});
  // Versions 5 and 0 fit in one byte and fail for want of a migration step. 256 and -1 do not fit
  // and get their own message; cut down to a byte they would pass for 0 and 255. The last case
  // stops at the first optional field after the speed, whose tag is 2.
  const std::vector<Case> cases = {
      {5, good, "no migration step from format version 5"},
      {0, good, "no migration step from format version 0"},
      {256, good, "stored in format version 256, this build writes 4"},
      {-1, good, "stored in format version -1, this build writes 4"},
      {1, {0x00}, "a blob does not decode as format version 1"},
      {4, {0x00}, "the input ended while more data was expected"},
      {4, cat({zeros(35), {0x00, 0x00, 0x80, 0x3F}, {0x02}}),
       "an optional's tag was neither 0 nor 1"},
  };
  // Each case gets its own chunk, with z counting from 1. The second loop resets z and walks the
  // cases in the same order, so every case meets its own rows again.
  std::int32_t z = 0;
  for (const auto& c : cases) {
    const ChunkPos pos{3, -4, ++z};
    insert_row(pos, 4, good);  // a readable row before the bad one is not returned either
    insert_row(pos, c.version, c.data);
  }
  auto db = open_ok();
  z = 0;
  for (const auto& c : cases) {
    const ChunkPos pos{3, -4, ++z};
    auto loaded = db.load_chunk_entities_in(kDomain, pos);
    ASSERT_FALSE(loaded.has_value()) << c.reason;
    EXPECT_TRUE(loaded.error().is<world_error::Entity>());
    EXPECT_EQ(loaded.error().message(), "entity in chunk (3, -4, " + std::to_string(z) +
                                            ") in domain `overworld`: " + c.reason);
  }

  // Bytes after the eleventh field are ignored.
  insert_row({8, 8, 8}, 4, cat({good, {0xFF, 0x01}}));
  auto trailing = db.load_chunk_entities_in(kDomain, {8, 8, 8});
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(trailing->at(0).source, "m");
}

TEST_F(EntityRows, ChunkThatFailedToLoadKeepsItsRowsUntilItLoads) {
  { auto db = open_ok(); }
  const ChunkPos bad{1, 1, 1};
  // Version 9 cannot be read, so the load below fails, and that failure is what shields the chunk
  // from later saves.
  insert_row(bad, 9, {0x01});
  auto db = open_ok();
  ASSERT_FALSE(db.load_chunk_entities_in(kDomain, bad).has_value());

  log::Capture capture;
  const std::vector<ChunkEntities> batch{{bad, {named("new")}}, {{2, 2, 2}, {named("x")}}};
  // The batch succeeds although it skips the first chunk, and the other chunk is still written.
  // The second call shows that the warning is logged once and not per save.
  ASSERT_TRUE(db.save_chunk_entities_batch_in(kDomain, batch));
  ASSERT_TRUE(db.save_chunk_entities_batch_in(kDomain, batch));
  EXPECT_EQ(capture.count("are not saved until they load domain=overworld chunk=1,1,1"), 1u);
  EXPECT_EQ(rows(bad), (std::vector<std::pair<std::int64_t, Bytes>>{{9, {0x01}}}));
  EXPECT_EQ(rows({2, 2, 2}).size(), 1u);

  // Once the chunk's rows read, saves reach them again.
  exec("DELETE FROM entities WHERE chunk_x = 1");
  // The chunk has no rows left, so this load succeeds with an empty list and lifts the block.
  // Deleting the rows does not lift it without a load.
  ASSERT_TRUE(db.load_chunk_entities_in(kDomain, bad).has_value());
  ASSERT_TRUE(db.save_chunk_entities_batch_in(kDomain, batch));
  EXPECT_EQ(db.load_chunk_entities_in(kDomain, bad)->at(0).model, "new");
}

TEST_F(EntityRows, CutStackOfTwoMaterialsSurvives) {
  for (const char* name : {"t:a", "t:b"}) ASSERT_TRUE(registry_.register_name(name));
  const MaterialId a1 = *registry_.id_of("t:a");
  const MaterialId b1 = *registry_.id_of("t:b");
  CellMaterials cells{};
  // Cells 0 to 8 are t:b and cell 9 is t:a. Two materials are needed, because a stack whose cells
  // hold a single material carries no cells.
  for (std::size_t i = 0; i < 9; ++i) cells[i] = b1;
  cells[9] = a1;
  Entity e = named("drop");
  e.item = *inventory::Stack::of_cells(cells, 10);
  ASSERT_NE(e.item->cells, nullptr);
  {
    auto db = open_ok();
    ASSERT_TRUE(save(db, {0, 1, 0}, {e}));
  }
  registry_ = material::Registry();
  for (const char* name : {"t:b", "t:a"}) ASSERT_TRUE(registry_.register_name(name));
  auto db = open_ok();
  const MaterialId a2 = *registry_.id_of("t:a");
  const MaterialId b2 = *registry_.id_of("t:b");
  ASSERT_NE(a1, a2);

  // On disk the cells name world ids, which are the first run's ids.
  auto raw_item = ent::decode_stored(rows({0, 1, 0}).at(0).second)->item;
  // decode_stored does not translate ids, so the item still shows what the row holds.
  ASSERT_TRUE(raw_item.has_value());
  EXPECT_EQ(*raw_item->cells, cells);

  auto loaded = db.load_chunk_entities_in(kDomain, {0, 1, 0});
  ASSERT_TRUE(loaded.has_value()) << format_error_chain(loaded.error());
  CellMaterials now{};
  for (std::size_t i = 0; i < 9; ++i) now[i] = b2;
  now[9] = a2;
  EXPECT_EQ(loaded->at(0).item, inventory::Stack::of_cells(now, 10));
  // The stack's own material is worked out from its cells as the lowest runtime id of this run, so
  // it may name another material than it did when the stack was saved.
  EXPECT_EQ(loaded->at(0).item->material, std::min(a2, b2));
}

// Covers a material that the world knows but the second run does not register. Its stacks have to
// survive both a load and a save.
TEST_F(EntityRows, AliasMaterialsKeepTheirStacks) {
  ASSERT_TRUE(registry_.register_name("gone:ore"));
  Entity e = named("drop");
  e.item.emplace();
  e.item->material = *registry_.id_of("gone:ore");
  e.item->units = 3;
  {
    auto db = open_ok();
    ASSERT_TRUE(save(db, {0, 0, 0}, {e}));
  }
  registry_ = material::Registry();
  ASSERT_TRUE(registry_.register_name("other:thing"));
  auto db = open_ok();
  // Only other:thing was registered by hand. The lookup works because opening the world gave the
  // missing name a runtime id as an alias, so it has to come after open_ok.
  const MaterialId alias = *registry_.id_of("gone:ore");
  ASSERT_TRUE(db.materials().aliases().contains(alias));
  auto loaded = db.load_chunk_entities_in(kDomain, {0, 0, 0});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->at(0).item->material, alias);
  ASSERT_TRUE(save(db, {0, 0, 0}, *loaded));
  EXPECT_EQ(db.load_chunk_entities_in(kDomain, {0, 0, 0})->at(0).item->material, alias);
}

TEST_F(EntityRows, UnnamedMaterialFailsTheWholeBatch) {
  auto db = open_ok();
  ASSERT_TRUE(save(db, {0, 0, 0}, {named("kept")}));
  // The map is built when the world opens, so this id is valid in the registry but has no world
  // id.
  const MaterialId late = *registry_.register_name("late:stone");  // after the map was built

  Entity e = named("drop");
  e.item.emplace();
  e.item->material = late;
  e.item->units = 1;
  // The good chunk comes first on purpose: if entities were written as they were converted, its
  // row would already be replaced when the second chunk fails.
  const std::vector<ChunkEntities> batch{{{0, 0, 0}, {named("replaced")}}, {{0, 0, 4}, {e}}};
  auto saved = db.save_chunk_entities_batch_in(kDomain, batch);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(),
            "entity in chunk (0, 0, 4) in domain `overworld`: the stack it is cannot be named on "
            "disk: runtime material id " +
                std::to_string(late) + " was never reconciled against this world");
  EXPECT_EQ(db.load_chunk_entities_in(kDomain, {0, 0, 0})->at(0).model, "kept");

  // A cell without a world id fails the same way.
  CellMaterials cells{};
  // The stack's own material is the lower id, 1, which can be named, so the failure comes from the
  // cell that holds the late material. stored converts one entity without writing it, which is
  // enough to see the error.
  cells[0] = late;
  cells[1] = 1;
  e.item = *inventory::Stack::of_cells(cells, 2);
  auto by_cell = db.stored(e, kDomain, {0, 0, 4});
  ASSERT_FALSE(by_cell.has_value());
  EXPECT_EQ(by_cell.error().message(),
            "entity in chunk (0, 0, 4) in domain `overworld`: a cell of the stack it is cannot be "
            "named on disk");
}

TEST_F(EntityRows, FailedStatementRollsTheBatchBack) {
  {
    auto db = open_ok();
    ASSERT_TRUE(save(db, {0, 0, 0}, {named("kept")}));
  }
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the batch
  // has to roll back by itself. The trigger fires on the second chunk, after the first one's rows
  // have been replaced.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON entities WHEN NEW.chunk_z = 4 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto db = open_ok();
  const std::vector<ChunkEntities> batch{{{0, 0, 0}, {named("replaced")}},
                                         {{0, 0, 4}, {named("x")}}};
  auto saved = db.save_chunk_entities_batch_in(kDomain, batch);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().is<world_error::Sql>());
  EXPECT_EQ(format_error_chain(saved.error()), "world database error\ncaused by: refused");
  // A transaction left open here would make the next batch fail when it begins its own, and would
  // keep the first chunk's change pending.
  EXPECT_FALSE(db.connection().in_transaction());
  EXPECT_EQ(db.load_chunk_entities_in(kDomain, {0, 0, 0})->at(0).model, "kept");

  // The cached statements serve the next batch.
  exec("DROP TRIGGER refuse");
  // The same batch on the same connection now goes through, so the failed insert left no statement
  // in an unusable state.
  ASSERT_TRUE(db.save_chunk_entities_batch_in(kDomain, batch));
  EXPECT_EQ(db.load_chunk_entities_in(kDomain, {0, 0, 0})->at(0).model, "replaced");
  EXPECT_EQ(db.load_chunk_entities_in(kDomain, {0, 0, 4})->at(0).model, "x");
}

TEST_F(EntityRows, StoredWorldIdsTheWorldLacksFailTheLoad) {
  { auto db = open_ok(); }
  Entity e = named("drop");
  e.item.emplace();
  e.item->material = 777;
  e.item->units = 1;
  // encode_stored writes the ids as they are, so 777 lands in the row as a world id that the table
  // does not hold. Unlike a container, which turns such a stack into an empty slot and counts it,
  // an entity chunk fails to load.
  insert_row({0, 0, 0}, 4, ent::encode_stored(e));
  CellMaterials cells{};
  // With cells of 1 and 777 the stack's own material is 1, so the unknown id is met only among the
  // cells, and the message names a cell and not the stack.
  cells[0] = 1;
  cells[1] = 777;
  e.item = *inventory::Stack::of_cells(cells, 2);
  insert_row({0, 0, 1}, 4, ent::encode_stored(e));

  auto db = open_ok();
  auto by_material = db.load_chunk_entities_in(kDomain, {0, 0, 0});
  ASSERT_FALSE(by_material.has_value());
  EXPECT_EQ(by_material.error().message(),
            "entity in chunk (0, 0, 0) in domain `overworld`: the stack it is names no material "
            "of this world: world material id 777 is not in this world's id table");
  auto by_cell = db.load_chunk_entities_in(kDomain, {0, 0, 1});
  ASSERT_FALSE(by_cell.has_value());
  EXPECT_EQ(by_cell.error().message(),
            "entity in chunk (0, 0, 1) in domain `overworld`: a cell of the stack it is names no "
            "material of this world");
}

}  // namespace
}  // namespace orrvik_core::persist
