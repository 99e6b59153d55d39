// Mod storage in the world database: the start-up load per mod and the flush, whose
// failed mods are retried at the next flush without holding the others back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "server/storage/mod_storage.h"
#include "server/storage/store.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::storage {
namespace {

using StorageStoreTest = world::testing::WorldTest;
using Storage = orrvik_core::PoisonableRw<ModStorage>;

Value stored_text(std::string t) {
  return Value(std::move(t));
}

TEST_F(StorageStoreTest, FlushWritesOnlyChangesAndLoadReadsThemBack) {
  world::World world = open_resident();
  Storage storage;
  (*storage.write())->set("m", "a", stored_text("x"));
  (*storage.write())->set("m", "b", Value(2.0));
  (*storage.write())->set("n", "a", Value(true));
  flush(world, storage);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage"), 3);

  // Unchanged sets write nothing: a trigger would refuse any write.
  on_world(world,
           "CREATE TEMP TRIGGER no_writes BEFORE INSERT ON main.mod_storage "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  (*storage.write())->set("m", "a", stored_text("x"));
  {
    orrvik_core::log::Capture capture;
    flush(world, storage);
    EXPECT_FALSE(capture.contains("could not save storage"));
  }
  on_world(world, "DROP TRIGGER no_writes");

  (*storage.write())->set("m", "b", std::nullopt);
  flush(world, storage);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'm'"), 1);

  Storage loaded;
  load_stored(world, loaded, {"m", "n", "absent"});
  const auto read = loaded.read();
  EXPECT_EQ((*read)->get("m", "a"), stored_text("x"));
  EXPECT_EQ((*read)->get("m", "b"), std::nullopt);
  EXPECT_EQ((*read)->get("n", "a"), Value(true));
  EXPECT_EQ((*read)->keys("absent", ""), std::vector<std::string>{});
}

// A row's value is the value's compact form: the variant index, then the text (counted),
// the float's little-endian bits or the boolean's byte.
TEST_F(StorageStoreTest, RowsHoldTheCompactFormOfEachValue) {
  world::World world = open_resident();
  Storage storage;
  (*storage.write())->set("m", "s", stored_text("hi"));
  (*storage.write())->set("m", "f", Value(1.0));
  (*storage.write())->set("m", "b", Value(true));
  flush(world, storage);
  const std::pair<const char*, const char*> rows[] = {
      {"s", "00026869"}, {"f", "01000000000000F03F"}, {"b", "0201"}};
  for (const auto& [key, hex] : rows) {
    auto conn = raw();
    auto st = conn.prepare(
        std::string("SELECT hex(value) FROM mod_storage WHERE mod_id = 'm' AND key = '") + key +
        "'");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->step_row().has_value());
    EXPECT_EQ(*st->column_text(0), hex) << key;
  }
}

TEST_F(StorageStoreTest, AFailedModIsRetriedAndTheOthersAreWritten) {
  world::World world = open_resident();
  Storage storage;
  // Text that is not UTF-8 is refused by the database layer.
  (*storage.write())->set("bad", "k", stored_text("\xff"));
  (*storage.write())->set("bad", "fine", Value(1.0));
  (*storage.write())->set("good", "k", Value(1.0));
  {
    orrvik_core::log::Capture capture;
    flush(world, storage);
    EXPECT_EQ(capture.count("could not save storage for mod `bad`: "), 1u);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'good'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'bad'"), 0);

  (*storage.write())->set("bad", "k", stored_text("mended"));
  flush(world, storage);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'bad'"), 2);
}

TEST_F(StorageStoreTest, AModThatCannotBeReadStartsEmpty) {
  world::World world = open_resident();
  on_world(world,
           "INSERT INTO mod_storage (mod_id, key, value) VALUES ('broken', 'k', x'07');"
           "INSERT INTO mod_storage (mod_id, key, value) VALUES ('fine', 'k', x'0201');");
  Storage storage;
  orrvik_core::log::Capture capture;
  load_stored(world, storage, {"broken", "fine"});
  EXPECT_EQ(capture.count("could not load storage for mod `broken`: "), 1u);
  EXPECT_EQ((*storage.read())->get("broken", "k"), std::nullopt);
  EXPECT_EQ((*storage.read())->get("fine", "k"), Value(true));
}

}  // namespace
}  // namespace orrvik_server::storage
