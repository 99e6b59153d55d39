/*
 * Opens world databases in many starting states and checks what opening creates, rewrites, drops
 * or refuses. Tests usually prepare a file through plain SQL, open it as a world, then inspect it
 * through the handle or a separate raw connection. Most of the expectations rest on the `meta`
 * table, whose integers are 8-byte little-endian blobs: the schema version decides whether the
 * world opens and the summary rule whether stored summaries are kept. Later tests cover the fluid
 * id range, paths, the refusal of text that is not UTF-8, and the wording of errors.
 */
#include "core/persist/world_db.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/persist/schema.h"

#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using testing::bytes_of;
using WorldDbTest = testing::WorldFixture;

// Byte i is the value shifted right by 8*i, so 3 gives 3 followed by seven zeros. The cast to
// unsigned makes a negative value shift as its two's complement pattern.
std::vector<std::uint8_t> le8(std::int64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  return out;
}

// Checks a new world from the outside, through a raw connection, so what is seen is what the file
// holds and not state cached in the handle.
TEST_F(WorldDbTest, MissingFileIsCreatedWithSchemaAndMeta) {
  ASSERT_FALSE(std::filesystem::exists(path_));
  auto db = open_ok();
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(db.summary_rows(), 0u);

  auto conn = raw();
  std::vector<std::string> tables;
  auto list = conn.prepare(
      "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<std::string> indexes;
  // Rows come in order of creation, so the table comparison fixes that order too. The query hides
  // SQLite's own entries, such as the automatic indexes behind primary keys.
  while (*list->step()) {
    (*list->column_text(0) == "table" ? tables : indexes).push_back(*list->column_text(1));
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"meta", "id_map", "chunks", "chunk_summaries",
                                              "chunk_fluid", "fluid_ids", "players", "player_keys",
                                              "player_names", "entities", "mod_storage", "mod_maps",
                                              "mod_plans", "containers"}));
  // The list that tells a world from another program's file names them all.
  EXPECT_EQ(tables,
            std::vector<std::string>(schema::kWorldTables.begin(), schema::kWorldTables.end()));
  EXPECT_EQ(indexes, (std::vector<std::string>{"entities_by_chunk", "chunk_summaries_by_pos",
                                               "player_keys_by_uuid"}));

  // WAL mode is recorded in the database file, which is why a connection that never set it still
  // reports it.
  auto mode = conn.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step_row().has_value());
  EXPECT_EQ(*mode->column_text(0), "wal");

  // Every meta value is a BLOB: integers as 8 little-endian bytes, text as its bytes.
  auto meta = conn.prepare("SELECT key, typeof(value), value FROM meta ORDER BY key");
  std::vector<std::tuple<std::string, std::string, std::vector<std::uint8_t>>> rows;
  while (*meta->step()) {
    rows.emplace_back(*meta->column_text(0), *meta->column_text(1), *meta->column_blob(2));
  }
  using Row = std::tuple<std::string, std::string, std::vector<std::uint8_t>>;
  // `typeof` is compared as well, because a value stored as text or integer could look right and
  // still fail a blob read.
  EXPECT_EQ(rows, (std::vector<Row>{
                      {"engine_version", "blob", bytes_of("0.4.2")},
                      {"schema_version", "blob", {1, 0, 0, 0, 0, 0, 0, 0}},
                      {"summary_rule", "blob", {3, 0, 0, 0, 0, 0, 0, 0}},
                  }));
}

TEST_F(WorldDbTest, PragmasTakeTheirValues) {
  auto db = open_ok();
  // These settings belong to a connection and are not stored in the file, so they must be asked of
  // the world's own handle.
  auto& conn = db.connection();
  const std::pair<const char*, std::int64_t> expected[] = {
      {"PRAGMA synchronous", 1},  // NORMAL
      {"PRAGMA foreign_keys", 1},
      {"PRAGMA busy_timeout", 5000},
  };
  for (const auto& [sql, value] : expected) {
    auto st = conn.prepare(sql);
    ASSERT_TRUE(st->step_row().has_value()) << sql;
    EXPECT_EQ(*st->column_int64(0), value) << sql;
  }
}

// The two summaries survive because the first open already stored the current rule. Of the values
// checked, just the altered engine version is put back to that of this build.
TEST_F(WorldDbTest, ReopeningRewritesOnlyTheEngineVersion) {
  { auto db = open_ok(); }
  exec(
      "INSERT INTO chunk_summaries (domain, level, x, y, z, data) VALUES ('overworld', 1, 0, 0, 0, "
      "X'00'), ('overworld', 2, 0, 0, 0, X'00');"
      "UPDATE meta SET value = X'302E30' WHERE key = 'engine_version'");
  auto db = open_ok();
  EXPECT_EQ(db.summary_rows(), 2u);
  EXPECT_EQ(**db.meta("engine_version"), bytes_of("0.4.2"));
  EXPECT_EQ(**db.meta("schema_version"), le8(1));
}

// A file holding just `meta` passes as a world, so it is the version that stops it. The stored
// blob is 2 with its low byte first.
TEST_F(WorldDbTest, SchemaVersionTwoIsRefusedAndNothingIsWritten) {
  exec(
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB);"
      "INSERT INTO meta VALUES ('schema_version', X'0200000000000000')");
  auto db = open_world();
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<world_error::SchemaVersion>());
  EXPECT_EQ(db.error().message(),
            "world uses schema version 2, but this build understands 1 \u2014 the world was "
            "created by a different engine version");
  // The schema batch ran before the check; no meta value was written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 14);
  // The one row is the version inserted above: the refusal came before an engine version or
  // summary rule could be added.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta"), 1);
}

// AUTOINCREMENT makes SQLite add its `sqlite_sequence` table, so the file holds two tables before
// and after the attempt.
TEST_F(WorldDbTest, AnotherProgramsDatabaseIsRefusedAndLeftAsItWas) {
  exec(
      "CREATE TABLE customers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);"
      "INSERT INTO customers (name) VALUES ('ada');"
      "CREATE INDEX customers_by_name ON customers (name)");
  auto db = open_world();
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<world_error::NotAWorld>());
  EXPECT_EQ(format_error_chain(db.error()),
            "`" + path_.string() + "` is not an Orrvik world: it holds other tables");
  // Not one table more, and still its own journal mode.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 2);
  // A switch to WAL would persist in the file even if opening then failed. Finding "delete" shows
  // that the foreign tables were noticed before that switch.
  auto conn = raw();
  auto mode = conn.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step_row().has_value());
  EXPECT_EQ(*mode->column_text(0), "delete");
}

// SQLite reads a file of zero bytes as an empty database, so there are no foreign tables to object
// to and the full schema is created.
TEST_F(WorldDbTest, AnEmptyFileIsANewWorldAndAWorldMayHoldMoreTables) {
  std::filesystem::create_directories(path_.parent_path());
  { std::ofstream touch(path_); }
  ASSERT_EQ(std::filesystem::file_size(path_), 0u);
  { auto db = open_ok(); }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 14);

  // A table someone added beside the world's does not make it foreign.
  exec("CREATE TABLE notes (text TEXT)");
  // The world now has 15 tables. Extra ones are accepted as long as the world's own are there,
  // unlike the `customers` file.
  auto db = open_world();
  EXPECT_TRUE(db.has_value()) << format_error_chain(db.error());
}

TEST_F(WorldDbTest, MetaIntegersOfAnotherLengthReadAsAbsent) {
  // A schema_version of 4 bytes is overwritten with 1; a summary_rule of 2 or of the
  // wrong length drops every summary.
  const char* rules[] = {"X'0200000000000000'", "X'03000000'", "NULL_ROW"};
  for (const char* rule : rules) {
    // Every pass needs a fresh file, since the one before left corrected values. Its handle closed
    // at the end of the loop body.
    std::filesystem::remove(path_);
    exec(
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB);"
        "INSERT INTO meta VALUES ('schema_version', X'01000000');"
        "CREATE TABLE chunk_summaries (domain TEXT NOT NULL DEFAULT 'overworld', level INT NOT "
        "NULL, x INT NOT NULL, y INT NOT NULL, z INT NOT NULL, data BLOB NOT NULL, PRIMARY KEY "
        "(domain, level, x, y, z));"
        "INSERT INTO chunk_summaries VALUES ('overworld', 1, 0, 0, 0, X'00');");
    if (std::string(rule) != "NULL_ROW") {
      exec(std::string("INSERT INTO meta VALUES ('summary_rule', ") + rule + ")");
    }
    auto db = open_ok();
    EXPECT_EQ(db.summary_rows(), 0u) << rule;
    EXPECT_EQ(**db.meta("summary_rule"), le8(3)) << rule;
    EXPECT_EQ(**db.meta("schema_version"), le8(1)) << rule;
  }
}

// A wrong length counts as absent, but a wrong type is an error. The BLOB column does not convert
// the text, so the read meets TEXT and the open fails instead of replacing the value.
TEST_F(WorldDbTest, MetaStoredAsTextFailsTheRead) {
  exec(
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB);"
      "INSERT INTO meta VALUES ('summary_rule', 'three')");
  auto db = open_world();
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<world_error::Sql>());
  EXPECT_EQ(db.error().message(), "world database error");
  ASSERT_NE(db.error().source(), nullptr);
  EXPECT_EQ(db.error().source()->message(), "column 0 (`value`) holds TEXT, not BLOB");
}

TEST_F(WorldDbTest, MetaAccessors) {
  auto db = open_ok();
  // The outer result tells whether the read worked and the inner optional whether the key exists.
  // A missing key is therefore a success holding nothing.
  EXPECT_FALSE(db.meta("absent")->has_value());
  ASSERT_TRUE(db.set_meta("empty", {}).has_value());
  auto empty = db.meta("empty");
  ASSERT_TRUE(empty->has_value());
  // An empty blob is a stored value and must stay distinct from a missing key.
  EXPECT_TRUE((*empty)->empty());
  ASSERT_TRUE(db.set_meta("k", bytes_of("one")).has_value());
  ASSERT_TRUE(db.set_meta("k", bytes_of("two")).has_value());
  EXPECT_EQ(**db.meta("k"), bytes_of("two"));

  // As an unsigned 64-bit pattern -2 is 0xFFFFFFFFFFFFFFFE, so 0xFE comes first and seven 0xFF
  // bytes follow.
  ASSERT_TRUE(WorldDb::write_meta_i64(db.connection(), "n", -2).has_value());
  EXPECT_EQ(**db.meta("n"),
            (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(*WorldDb::read_meta_i64(db.connection(), "n"), -2);
  EXPECT_FALSE(WorldDb::read_meta_i64(db.connection(), "k")->has_value());  // 3 bytes
  EXPECT_FALSE(WorldDb::read_meta_i64(db.connection(), "absent")->has_value());

  ASSERT_TRUE(db.connection().execute_batch("INSERT INTO meta VALUES ('int', 7)").has_value());
  EXPECT_TRUE(db.meta("int").error().is<world_error::Sql>());
  // This tests the outer result, while the two integer reads before it test the inner optional: a
  // value of the wrong type fails, a blob of 3 bytes reads as nothing.
  EXPECT_FALSE(WorldDb::read_meta_i64(db.connection(), "int").has_value());
}

TEST_F(WorldDbTest, StoredValuesSurviveCloseAndReopen) {
  {
    auto db = open_ok();
    ASSERT_TRUE(db.set_meta("world_pre_pass_done", std::vector<std::uint8_t>{1}).has_value());
    // A passive checkpoint copies what it can from the log into the main file without waiting for
    // other connections. The value must be readable afterwards, whichever file held it.
    ASSERT_TRUE(schema::checkpoint_passive(db.connection()).has_value());
  }
  auto db = open_ok();
  EXPECT_EQ(**db.meta("world_pre_pass_done"), std::vector<std::uint8_t>{1});
}

TEST_F(WorldDbTest, WalBytesFollowsTheLogFile) {
  auto db = open_ok();
  std::filesystem::path wal = path_;
  // Appends to the file name itself; the `/` operator would make it a path below the database
  // file.
  wal += "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  EXPECT_EQ(db.wal_bytes(), std::filesystem::file_size(wal));
  // With the log gone the size is reported as no value, not as zero, so callers can tell a missing
  // log from an empty one.
  std::filesystem::remove(wal);
  EXPECT_EQ(db.wal_bytes(), std::nullopt);
}

TEST_F(WorldDbTest, FluidRowsOutOfRangeRefuseTheWorld) {
  // Tries both values just outside 1..=15 and a negative one. The mapping is checked while
  // opening, so a single bad row refuses the whole world.
  for (const int numeric : {0, 16, -1}) {
    std::filesystem::remove(path_);
    exec(
        "CREATE TABLE fluid_ids (string_id TEXT PRIMARY KEY, numeric_id INTEGER UNIQUE NOT NULL);"
        "INSERT INTO fluid_ids VALUES ('tar', " +
        std::to_string(numeric) + ")");
    auto db = open_world();
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(db.error().is<world_error::Fluids>());
    EXPECT_EQ(format_error_chain(db.error()),
              "fluid id mapping failed\ncaused by: the world stores fluid `tar` as id " +
                  std::to_string(numeric) + ", which is outside 1..=15");
  }
}

TEST_F(WorldDbTest, RelativeFileUriNameIsAPlainFileName) {
  const auto cwd = std::filesystem::current_path();
  // The odd name is relative, so the working directory decides where the file appears.
  std::filesystem::current_path(dir_);
  // Read as a URI, this would open "world.sqlite" read-only; it must be a file of its own.
  auto conn = schema::open_connection("file:world.sqlite?mode=ro");
  // Restored before the first assertion, since a fatal failure returns at once and would leave
  // later tests in the wrong directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Creating a table proves the connection can write, which `mode=ro` would have prevented had it
  // been understood as a URI option.
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x)").has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "file:world.sqlite?mode=ro"));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(WorldDbTest, PrepareWorldPathCreatesDirectories) {
  auto path = WorldDb::prepare_world_path(dir_ / "a" / "b");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir_ / "a" / "b" / "world.sqlite");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a" / "b"));

  exec("CREATE TABLE t (x)");  // a file where a directory is wanted
  // `path_` is now a regular file, so no directory can be made below it and the system's reason
  // ends up in the message.
  auto blocked = WorldDb::prepare_world_path(path_ / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "could not create world directory: Not a directory");
}

// Mods name their maps, plans and storage keys with arbitrary bytes. A name that is not
// UTF-8 would be stored, then fail every later read of the table (all maps of every mod,
// all of the mod's storage), so it is refused when written and the readers stay whole.
TEST_F(WorldDbTest, TextThatCouldNotBeReadBackIsNeverWritten) {
  auto db = open_ok();
  // The byte 0xFF cannot occur in UTF-8 at any position, so this name is invalid whatever
  // surrounds it.
  const std::string bad = "\xFF";
  detgen::map::Map map;
  map.samples = {1.0f};
  plan::Plan plan;
  plan.size = {1, 1, 1};
  // One good entry of each kind goes in first. The reads at the end must find exactly these, which
  // shows the refused writes left nothing behind.
  ASSERT_TRUE(db.save_map("m", "good", map).has_value());
  ASSERT_TRUE(db.save_plan("m", "good", plan).has_value());
  ASSERT_TRUE(db.save_mod_storage_changes("m", {{"good", storage::Value(true)}}).has_value());

  const auto refused = [](const WorldResult<void>& r) {
    return !r.has_value() && r.error().is<world_error::Sql>();
  };
  EXPECT_TRUE(refused(db.save_map("m", bad, map)));
  EXPECT_TRUE(refused(db.save_plan("m", bad, plan)));
  EXPECT_TRUE(refused(db.save_mod_storage_changes("m", {{bad, storage::Value(false)}})));
  // A text value is checked too, and the batch it belongs to is kept from the table.
  auto value = db.save_mod_storage_changes(
      "m", {{"first", storage::Value(1.0)}, {"k", storage::Value(bad)}});
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "mod `m` storage key `k`: a text was not valid UTF-8");

  // A single unreadable name in the table would make this read fail, so success here is the main
  // point of the test.
  ASSERT_TRUE(db.all_maps().has_value());
  EXPECT_EQ(db.all_maps()->size(), 1u);
  EXPECT_EQ(db.plan_names("m"), (std::vector<std::string>{"good"}));
  const std::map<std::string, storage::Value> stored{{"good", storage::Value(true)}};
  EXPECT_EQ(db.load_mod_storage("m"), stored);
}

// Needs no database: errors are built directly and their text compared. Coordinates include
// negative numbers and 2147483647, the largest 32-bit value, which must be printed in full. An SQL
// error shows just the general text, because its own message is left to the error chain.
TEST(WorldErrorText, Variants) {
  const std::pair<WorldError, std::string> cases[] = {
      {WorldError(world_error::NoSuchLevel{9}), "there is no LOD level 9; levels run 1..=5"},
      {WorldError(world_error::ModStorage{"m", "k", "bad"}), "mod `m` storage key `k`: bad"},
      {WorldError(world_error::Player{"ab", "gone"}), "player `ab`: gone"},
      {WorldError(world_error::NoVoxels{"void"}),
       "domain `void` holds no voxels; it takes entities and nothing else"},
      {WorldError(world_error::OverworldIsNotDestroyable{}),
       "`overworld` cannot be destroyed: it is the domain every chunk written before domains "
       "existed belongs to, so deleting it means deleting the world"},
      {WorldError(sqlite::SqlError(1, "disk I/O error")), "world database error"},
      {WorldError(world_error::Chunk{{-1, 2, 2147483647}, "overworld"}),
       "chunk at (-1, 2, 2147483647) in domain `overworld`"},
      {WorldError(world_error::Fluid{{0, -5, 3}, "mine/a"}),
       "fluid for chunk at (0, -5, 3) in domain `mine/a`"},
      {WorldError(world_error::Entity{{1, 2, 3}, "d", "no stack"}),
       "entity in chunk (1, 2, 3) in domain `d`: no stack"},
      {WorldError(world_error::FluidId{{4, 5, -6}}), "fluid for chunk at (4, 5, -6)"},
      {WorldError(world_error::NotAWorld{"w/world.sqlite"}),
       "`w/world.sqlite` is not an Orrvik world: it holds other tables"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace orrvik_core::persist
