// Mod storage in the world database: the start-up load per mod and the flush, whose
// failed mods are retried at the next flush without holding the others back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "server/storage/mod_storage.h"
#include "server/storage/shared.h"
#include "server/storage/store.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::storage {
namespace {

using StorageStoreTest = world::testing::WorldTest;
using Storage = orrvik_core::PoisonableRw<ModStorage>;

// Takes a std::string, so a literal passed here is already text before Value sees it.
Value stored_text(std::string t) {
  return Value(std::move(t));
}

// Each flush is checked through the table itself, and the last step reads the rows into a second
// Storage, so the values compared at the end cannot come from the memory of the first one.
TEST_F(StorageStoreTest, FlushWritesOnlyChangesAndLoadReadsThemBack) {
  world::World world = open_resident();
  Storage storage;
  EXPECT_TRUE((*storage.write())->set("m", "a", stored_text("x")));
  EXPECT_TRUE((*storage.write())->set("m", "b", Value(2.0)));
  EXPECT_TRUE((*storage.write())->set("n", "a", Value(true)));
  flush(world, storage);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage"), 3);

  // Unchanged sets write nothing: a trigger would refuse any write.
  on_world(world,
           "CREATE TEMP TRIGGER no_writes BEFORE INSERT ON main.mod_storage "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  // Setting the value the key already holds succeeds but must leave nothing to write. SQLite shows
  // a TEMP trigger only to the connection that created it, so the check relies on flush writing on
  // the connection that on_world uses.
  EXPECT_TRUE((*storage.write())->set("m", "a", stored_text("x")));
  {
    // flush reports a mod it could not save in the log, so an insert stopped by the trigger would
    // show up in this capture.
    orrvik_core::log::Capture capture;
    flush(world, storage);
    EXPECT_FALSE(capture.contains("could not save storage"));
  }
  on_world(world, "DROP TRIGGER no_writes");

  // Setting std::nullopt removes the key. The flush must then delete its row, which leaves only
  // "a" for mod m.
  EXPECT_TRUE((*storage.write())->set("m", "b", std::nullopt));
  flush(world, storage);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'm'"), 1);

  Storage loaded;
  // "absent" has no rows: loading it is no error, and it ends up with an empty key list.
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
  EXPECT_TRUE((*storage.write())->set("m", "s", stored_text("hi")));
  EXPECT_TRUE((*storage.write())->set("m", "f", Value(1.0)));
  EXPECT_TRUE((*storage.write())->set("m", "b", Value(true)));
  flush(world, storage);
  // Traced: "hi" is index 00, count 02, then 68 69. 1.0 is index 01, then the double
  // 0x3FF0000000000000 with its lowest byte first. true is index 02, then 01.
  const std::pair<const char*, const char*> rows[] = {
      {"s", "00026869"}, {"f", "01000000000000F03F"}, {"b", "0201"}};
  for (const auto& [key, hex] : rows) {
    auto conn = raw();
    auto st = conn.prepare(
        std::string("SELECT hex(value) FROM mod_storage WHERE mod_id = 'm' AND key = '") + key +
        "'");
    // ASSERT rather than EXPECT, because the next lines dereference the statement.
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->step_row().has_value());
    EXPECT_EQ(*st->column_text(0), hex) << key;
  }
}

TEST_F(StorageStoreTest, AFailedModIsRetriedAndTheOthersAreWritten) {
  world::World world = open_resident();
  Storage storage;
  // Text that is not UTF-8 is refused by the database layer.
  EXPECT_TRUE((*storage.write())->set("bad", "k", stored_text("\xff")));
  // A valid value beside the refused one: it shows that a mod's changes are written together or
  // not at all, as no row of `bad` may exist after the first flush.
  EXPECT_TRUE((*storage.write())->set("bad", "fine", Value(1.0)));
  EXPECT_TRUE((*storage.write())->set("good", "k", Value(1.0)));
  {
    orrvik_core::log::Capture capture;
    flush(world, storage);
    EXPECT_EQ(capture.count("could not save storage for mod `bad`: "), 1u);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'good'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'bad'"), 0);

  // Replaces only the refused text. The count of 2 below also needs "fine", which is not set
  // again, so the failed flush must have kept it as a pending change.
  EXPECT_TRUE((*storage.write())->set("bad", "k", stored_text("mended")));
  flush(world, storage);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'bad'"), 2);
}

TEST_F(StorageStoreTest, AModThatCannotBeReadStartsEmpty) {
  world::World world = open_resident();
  // The rows are inserted directly, as no set would produce x'07': the kinds in use have the
  // indexes 0 to 2. x'0201' is a well-formed true.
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

namespace orrvik_server::storage {
namespace {

// A world written before the quota: one mod holds six MiB of texts, another one flag.
class OverQuotaWorldTest : public StorageStoreTest {
 protected:
  static inline const Value kMib{std::string(std::size_t{1} << 20, 'x')};
  // Size of one pair as the quota counts it: key, index byte, three bytes of text length, then the
  // text, 1,048,582 bytes in all. It holds only for two-character keys.
  static constexpr std::uint64_t kMibPair = 2 + 1 + 3 + (std::uint64_t{1} << 20);  // "k0"

  // Fills the table through a Storage whose limits are the largest possible, since one with the
  // normal quota would refuse the later texts. The keys k0 to k5 each cost kMibPair.
  void write_hoard(world::World& world) {
    Storage unbounded{ModStorage(Usage{UINT64_MAX, UINT64_MAX})};
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE((*unbounded.write())->set("hoard", "k" + std::to_string(i), kMib));
    ASSERT_TRUE((*unbounded.write())->set("fine", "k", Value(true)));
    ASSERT_TRUE(flush(world, unbounded));
  }
  // Sums what the rows of `mod` take up. SUM over no rows is NULL, which COALESCE turns into 0.
  // length(key) counts characters, which equals bytes for the ASCII keys used here.
  std::int64_t stored_bytes(const char* mod) {
    return count(std::string("SELECT COALESCE(SUM(length(key) + length(value)), 0) FROM "
                             "mod_storage WHERE mod_id = '") +
                 mod + "'");
  }
};

TEST_F(OverQuotaWorldTest, LoadsWholeWarnsOnceAndHoldsNoMoreThanTheQuota) {
  world::World world = open_resident();
  write_hoard(world);
  Storage storage;
  {
    orrvik_core::log::Capture capture;
    load_stored(world, storage, {"hoard", "fine"});
    // Both mods are loaded, so a count of one also shows that `fine` causes no warning.
    EXPECT_EQ(capture.count("past its quota"), 1u);
    EXPECT_EQ(capture.count("mod `hoard` storage holds 6291492 bytes in 6 keys, past its quota of "
                            "4194304 bytes and 16384 keys: it is kept whole, and may shrink but "
                            "not grow"),
              1u);
    EXPECT_TRUE(capture.contains("mod_id=hoard"));
  }
  auto store = storage.write();
  ASSERT_TRUE(store.has_value());
  // usage counts every pair, 6 * 1,048,582 = 6,291,492 bytes, while held_bytes covers only what
  // stays in memory and so must keep within the quota.
  EXPECT_EQ((*store)->usage("hoard"), (Usage{6 * kMibPair, 6}));
  EXPECT_LE((*store)->held_bytes("hoard"), kMaxModStorageBytes);
  // Nothing is lost: the values past the quota are read from their rows.
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*store)->get("hoard", "k" + std::to_string(i)), kMib) << i;
  EXPECT_EQ((*store)->get("fine", "k"), Value(true));
  EXPECT_EQ((*store)->keys("hoard", "").value_or(std::vector<std::string>{}).size(), 6u);
}

TEST_F(OverQuotaWorldTest, RefusesGrowthButShrinksAndWritesOnlyTheChange) {
  world::World world = open_resident();
  write_hoard(world);
  Storage storage;
  load_stored(world, storage, {"hoard"});
  {
    // The inner block releases the write guard before flush is given the same storage.
    auto store = storage.write();
    EXPECT_FALSE((*store)->set("hoard", "new", Value(true)).has_value());
    // One byte longer than the present text: even replacing an existing key is refused when it
    // grows.
    EXPECT_FALSE((*store)->set("hoard", "k5", Value(std::string((1u << 20) + 1, 'x'))).has_value());
    // Accepted although the mod stays past its quota afterwards: what counts is that the pair gets
    // smaller.
    EXPECT_TRUE((*store)->set("hoard", "k5", stored_text("small")));
    EXPECT_TRUE((*store)->set("hoard", "k4", std::nullopt));
  }
  // Untouched rows are left alone: a trigger refuses any write but to k4 and k5.
  on_world(world,
           "CREATE TEMP TRIGGER only_changes BEFORE INSERT ON main.mod_storage "
           "WHEN NEW.key NOT IN ('k4', 'k5') BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  ASSERT_TRUE(flush(world, storage));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'hoard'"), 5);
  // Four untouched pairs plus k5: key 2, index 1, count 1 and "small" 5, so 4,194,328 + 9 =
  // 4,194,337 bytes.
  EXPECT_EQ(stored_bytes("hoard"), static_cast<std::int64_t>(4 * kMibPair + 2 + 1 + 1 + 5));
  EXPECT_LE((*storage.read())->held_bytes("hoard"), kMaxModStorageBytes);

  Storage reloaded;
  load_stored(world, reloaded, {"hoard"});
  const auto read = reloaded.read();
  EXPECT_EQ((*read)->get("hoard", "k5"), stored_text("small"));
  EXPECT_EQ((*read)->get("hoard", "k4"), std::nullopt);
  EXPECT_EQ((*read)->get("hoard", "k3"), kMib);
}

// What a filler does, through the service and the tick's flush: new 1 MiB keys each tick.
// It stays under its quota in memory and on disk, and is told why.
TEST_F(OverQuotaWorldTest, AFillingModStaysUnderItsQuotaInMemoryAndOnDisk) {
  world::World world = open_resident();
  // Shared by the service and the test, so the flush below sees what the service set.
  auto storage = std::make_shared<orrvik_core::PoisonableRw<ModStorage>>();
  Shared service(storage);
  int refused = 0;
  for (int tick = 0; tick < 4; ++tick) {
    for (int i = 0; i < 5; ++i) {
      const auto set =
          service.set("filler", "t" + std::to_string(tick) + "_" + std::to_string(i), kMib);
      if (!set) {
        ++refused;
        EXPECT_TRUE(set.error().message().starts_with("storage.set: refused: "));
      }
    }
    ASSERT_TRUE(flush(world, *storage));
    // Checked after each flush in three ways: the bytes counted, the bytes in memory and the bytes
    // in the rows.
    EXPECT_LE((*storage->read())->usage("filler").bytes, kMaxModStorageBytes);
    EXPECT_LE((*storage->read())->held_bytes("filler"), kMaxModStorageBytes);
    EXPECT_LE(stored_bytes("filler"), static_cast<std::int64_t>(kMaxModStorageBytes));
  }
  // A pair with a four-character key takes 1,048,584 bytes. Three fit, but a fourth would make
  // 4,194,336, which is 32 over the quota. The first tick thus refuses 2 and the other three ticks
  // 5 each.
  EXPECT_EQ(refused, 17);  // three MiB fit
}

}  // namespace
}  // namespace orrvik_server::storage
