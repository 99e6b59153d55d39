/*
 * Checks how materials are matched by name between runtime ids, which follow each session's
 * registration order, and world ids, which stay fixed in the id_map table. Most tests open a world
 * with a list of names, let the opening reconcile registry and table, and compare the resulting
 * map with the stored rows. Some edit the table with plain SQL between two opens to set up states
 * that normal use would hardly reach. The last tests work on IdTable, MaterialMap and the error
 * text directly, without a world file.
 */
#include "core/persist/idmap.h"

#include <gtest/gtest.h>

#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

// Keeps one registry and one world file for a test. Each open replaces the registry, so runtime
// ids looked up by name belong to the latest open, even while an earlier database is still alive.
class IdMapTest : public testing::WorldFixture {
 protected:
  /// Opens the world with a fresh registry holding `names` after the engine's two.
  WorldResult<WorldDb> open_world_with(const std::vector<std::string>& names) {
    // Starting from a new registry drops the names and aliases of the previous open, as a new
    // session would. The engine's two materials take runtime ids 0 and 1, so the first listed name
    // gets 2.
    registry_ = material::Registry();
    for (const auto& name : names) EXPECT_TRUE(registry_.register_name(name).has_value());
    return open_world();
  }
  WorldDb open_with(const std::vector<std::string>& names) {
    auto db = open_world_with(names);
    EXPECT_TRUE(db.has_value()) << (db ? "" : format_error_chain(db.error()));
    return std::move(*db);
  }

  /// The table's rows as name → world id.
  std::map<std::string, std::int64_t> rows() {
    // Reads the table through SQL and not through the database's map, so a test sees what was
    // really stored.
    auto conn = raw();
    auto st = conn.prepare("SELECT string_id, numeric_id FROM id_map");
    std::map<std::string, std::int64_t> out;
    while (*st->step()) out[*st->column_text(0)] = *st->column_int64(1);
    return out;
  }

  // The name must be registered, either by the test or as an alias added while opening.
  MaterialId runtime(std::string_view name) { return *registry_.id_of(name); }
};

TEST_F(IdMapTest, FreshWorldGivesRegistrationOrder) {
  auto db = open_with({"m:stone", "m:dirt", "m:grass"});
  EXPECT_EQ(rows(), (std::map<std::string, std::int64_t>{{"engine:air", 0},
                                                         {"engine:unknown", 1},
                                                         {"m:stone", 2},
                                                         {"m:dirt", 3},
                                                         {"m:grass", 4}}));
  const auto& map = db.materials();
  // Every id maps to itself here, yet the map is not the identity: the flag marks a map that has
  // no table behind it, not one whose numbers happen to agree.
  EXPECT_FALSE(map.is_identity());
  EXPECT_TRUE(map.aliases().empty());
  ASSERT_EQ(map.world_ids().size(), 5u);
  for (MaterialId r = 0; r < 5; ++r) {
    EXPECT_EQ(*map.to_world(r), r);
    EXPECT_EQ(*map.to_runtime(r), r);
  }
}

TEST_F(IdMapTest, ReopeningWithTheSameModsWritesNothing) {
  // The lambda ends the first database's life before the trigger is added; only the copied ids
  // outlive it.
  const std::vector<std::uint16_t> first = [&] {
    auto db = open_with({"m:a", "m:b"});
    std::vector<std::uint16_t> ids;
    for (MaterialId r = 0; r < 4; ++r) ids.push_back(*db.materials().to_world(r));
    return ids;
  }();
  // The trigger is stored in the world file, so it also fires for inserts made by the next open.
  // Replacing a row with equal values would count too, which comparing the rows before and after
  // could not show.
  exec(
      "CREATE TABLE writes (n); CREATE TRIGGER log_writes AFTER INSERT ON id_map BEGIN INSERT "
      "INTO writes VALUES (1); END");
  auto db = open_with({"m:a", "m:b"});
  for (MaterialId r = 0; r < 4; ++r) EXPECT_EQ(*db.materials().to_world(r), first[r]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM writes"), 0);
}

TEST_F(IdMapTest, ModAddedAheadKeepsOldWorldIds) {
  { auto db = open_with({"old:a", "old:b"}); }
  // The old names hold world ids 2 and 3, so the new ones get 4 and 5 in registration order.
  // Runtime ids are dealt afresh: new:x 2, old:a 3, old:b 4, new:y 5.
  auto db = open_with({"new:x", "old:a", "old:b", "new:y"});
  const auto& map = db.materials();
  EXPECT_EQ(runtime("old:a"), 3);  // shifted at runtime
  EXPECT_EQ(*map.to_world(runtime("old:a")), 2);
  EXPECT_EQ(*map.to_world(runtime("old:b")), 3);
  EXPECT_EQ(*map.to_world(runtime("new:x")), 4);
  EXPECT_EQ(*map.to_world(runtime("new:y")), 5);
  EXPECT_EQ(*map.to_runtime(2), runtime("old:a"));
}

TEST_F(IdMapTest, VanishedNamesBecomeAliasesInByteOrder) {
  { auto db = open_with({"c:y", "b:x", "keep:z"}); }  // world ids 2, 3, 4
  auto db = open_with({"keep:z"});
  const auto& map = db.materials();
  // Registered after every other material, by name: b:x before c:y whatever their ids.
  EXPECT_EQ(runtime("keep:z"), 2);
  EXPECT_EQ(runtime("b:x"), 3);
  EXPECT_EQ(runtime("c:y"), 4);
  // Aliases are listed by runtime id. The world ids of the same two names are 3 and 2.
  EXPECT_EQ(map.aliases(), (std::set<MaterialId>{3, 4}));
  EXPECT_EQ(*map.to_world(runtime("b:x")), 3);
  EXPECT_EQ(*map.to_world(runtime("c:y")), 2);
  EXPECT_EQ(*map.to_world(runtime("keep:z")), 4);
  // Two engine materials, one registered name and two aliases: absent names keep their place in
  // the map.
  EXPECT_EQ(map.world_ids().size(), 5u);

  // The mod returns: its names are its own materials again, with the same world ids.
  auto back = open_with({"c:y", "keep:z"});
  EXPECT_EQ(*back.materials().to_world(runtime("c:y")), 2);
  // This time c:y is runtime 2 and keep:z is 3, so the one remaining alias, b:x, comes last as 4.
  EXPECT_EQ(back.materials().aliases(), (std::set<MaterialId>{4}));  // b:x still absent
}

TEST_F(IdMapTest, StoredEngineIdsAreKeptAndGapsFilledFirst) {
  { auto db = open_with({}); }
  // Leaves 3, 5 and 6 as the free ids below 7, and gives air a world id that differs from its
  // runtime id.
  exec(
      "DELETE FROM id_map;"
      "INSERT INTO id_map VALUES ('engine:air', 7), ('engine:unknown', 1), ('m:two', 2), "
      "('m:four', 4), ('m:zero', 0)");
  auto db = open_with({"m:two", "m:four", "m:zero", "n:first", "n:second"});
  const auto& map = db.materials();
  EXPECT_EQ(*map.to_world(material::kAir), 7);
  // New names take the lowest free id: 3 first, then 5, because 4 is already held.
  EXPECT_EQ(*map.to_world(runtime("n:first")), 3);
  EXPECT_EQ(*map.to_world(runtime("n:second")), 5);
  EXPECT_EQ(rows().at("engine:air"), 7);  // not rewritten
}

TEST_F(IdMapTest, AnEngineMaterialNeverTakesAnIdAnotherNameHolds) {
  { auto db = open_with({}); }
  // A damaged table: no row for "engine:air", whose usual id 0 another name holds. Taking
  // 0 would drop that row and turn its stored blocks into air.
  exec("DELETE FROM id_map; INSERT INTO id_map VALUES ('m:zero', 0), ('engine:unknown', 1)");
  // Ids 0 and 1 are both held, so air gets 2, the lowest free one.
  auto db = open_with({"m:zero"});
  EXPECT_EQ(rows(), (std::map<std::string, std::int64_t>{
                        {"m:zero", 0}, {"engine:unknown", 1}, {"engine:air", 2}}));
  EXPECT_EQ(*db.materials().to_runtime(0), runtime("m:zero"));
  EXPECT_EQ(*db.materials().to_world(material::kAir), 2);
}

TEST_F(IdMapTest, StoredNumbersOutOfRangeRefuseTheWorld) {
  for (const std::int64_t numeric : {70000LL, -1LL}) {
    // Each pass starts without a file, so the table made by hand holds just the one bad row when
    // the world opens. 70000 lies above the largest world id, 65535, and -1 below the smallest.
    std::filesystem::remove(path_);
    exec(
        "CREATE TABLE id_map (string_id TEXT PRIMARY KEY, numeric_id INTEGER UNIQUE NOT NULL);"
        "INSERT INTO id_map VALUES ('m:odd', " +
        std::to_string(numeric) + ")");
    auto db = open_world();
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(db.error().is<world_error::Materials>());
    EXPECT_EQ(format_error_chain(db.error()),
              "material id mapping failed\ncaused by: material `m:odd` has stored numeric id " +
                  std::to_string(numeric) + ", which is out of range");
  }
  // Changes the row left by the last pass. SQLite keeps text that is no number as TEXT even in an
  // INTEGER column, so the bad type is only noticed when the table is loaded.
  exec("UPDATE id_map SET numeric_id = 'two'");
  auto db = open_world();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(format_error_chain(db.error()),
            "material id mapping failed\ncaused by: world database error while mapping material "
            "ids\ncaused by: column 1 (`numeric_id`) holds TEXT, not INTEGER");
}

TEST_F(IdMapTest, WorldIdMaxIsAssignableAndTranslatable) {
  { auto db = open_with({}); }
  // Ids 2 to 65534 taken by names no mod registers.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 65534) "
      "INSERT INTO id_map SELECT 'x:' || i, i FROM n");
  {
    auto db = open_with({"new:a"});
    EXPECT_EQ(*db.materials().to_world(runtime("new:a")), 65535);
    EXPECT_EQ(*db.materials().to_runtime(65535), runtime("new:a"));
    // The 65533 absent names become aliases beside the engine's two and new:a, which makes 65536
    // and fills the registry exactly.
    EXPECT_EQ(registry_.size(), material::kMaxMaterials);
  }
  // The row for new:a already holds the last id, so new:b must be refused; wrapping round to 0
  // would hand it an id in use.
  auto full = open_world_with({"new:a", "new:b"});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(format_error_chain(full.error()),
            "material id mapping failed\ncaused by: world material id space is exhausted");
}

TEST(MaterialMap, UnmappedIdsAndIdentity) {
  auto conn = *sqlite::Connection::open_in_memory();
  ASSERT_TRUE(schema::create_tables(conn).has_value());
  material::Registry registry;
  ASSERT_TRUE(registry.register_name("m:a").has_value());
  IdTable table = *IdTable::load(conn);
  const MaterialMap map = *table.reconcile(conn, registry);
  // Gets runtime id 3, one past the ids 0 to 2 that the map covers. The map does not follow later
  // growth of the registry.
  ASSERT_TRUE(registry.register_name("m:late").has_value());  // after the map was built

  auto runtime = map.to_world(3);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_TRUE(runtime.error().is<id_map_error::UnmappedRuntimeId>());
  EXPECT_EQ(runtime.error().message(),
            "runtime material id 3 was never reconciled against this world");
  auto world = map.to_runtime(40000);
  ASSERT_FALSE(world.has_value());
  EXPECT_EQ(world.error().message(), "world material id 40000 is not in this world's id table");

  // The identity map has no table to miss, so it passes even 40000, which the map above refuses.
  const MaterialMap identity = MaterialMap::identity();
  EXPECT_TRUE(identity.is_identity());
  EXPECT_EQ(*identity.to_world(65535), 65535);
  EXPECT_EQ(*identity.to_runtime(40000), 40000);

  const MaterialMap copy = map;  // copied whole
  EXPECT_EQ(copy.world_ids(), map.world_ids());
  EXPECT_EQ(copy.runtime_ids(), map.runtime_ids());
}

TEST(IdTable, InsertMirrorsTheRowsTheReplaceRemoved) {
  auto conn = *sqlite::Connection::open_in_memory();
  ASSERT_TRUE(schema::create_tables(conn).has_value());
  IdTable table;
  ASSERT_TRUE(table.insert(conn, "a", 5).has_value());
  // Names and ids are both unique in the table, so one replace can remove a row for its name and
  // another for its id. The maps in memory must drop the same entries, or a would still appear to
  // own id 5.
  ASSERT_TRUE(table.insert(conn, "b", 5).has_value());  // takes a's id: a's row is gone
  ASSERT_TRUE(table.insert(conn, "b", 6).has_value());  // moves b: id 5 is free again
  // A fresh load gives the table's real content, against which both directions of the mirror are
  // compared.
  const IdTable reloaded = *IdTable::load(conn);
  EXPECT_EQ(table.by_name, reloaded.by_name);
  EXPECT_EQ(table.by_id, reloaded.by_id);
  EXPECT_EQ(table.by_name, (std::map<std::string, WorldMaterialId>{{"b", 6}}));

  // Without the table the statement must fail, and the maps must not then hold an entry that was
  // never stored.
  ASSERT_TRUE(conn.execute_batch("DROP TABLE id_map").has_value());
  auto failed = table.insert(conn, "c", 7);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<id_map_error::Sql>());
  EXPECT_EQ(table.by_name.size(), 1u);  // unchanged
}

TEST(IdMapErrorText, Alias) {
  // Built by hand, so the text can be checked without filling a registry. The outer error names
  // the material and its source gives the cause.
  const IdMapError error(
      id_map_error::Alias{"gone:x"},
      make_source(material::MaterialRegistryError(
          material::material_registry_error::Exhausted{material::kMaxMaterials})));
  EXPECT_EQ(format_error_chain(error),
            "could not alias absent material `gone:x`\ncaused by: material id space exhausted at "
            "65536 entries");
}

}  // namespace
}  // namespace orrvik_core::persist
