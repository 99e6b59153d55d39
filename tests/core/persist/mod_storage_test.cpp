/*
 * Checks the key and value store that each mod has in the world database. Changes are saved in
 * batches, where a key with a value sets it and a key without one removes it, and a load returns
 * all of one mod's keys or fails as a whole. Encoded bytes are read or planted with plain SQL, so
 * the format is tested apart from the code that writes it. The last test forces a failure in
 * mid-batch to show that nothing of it stays.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/persist/world_db.h"
#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using ModStorageTest = testing::WorldFixture;
using Values = std::map<std::string, storage::Value>;

TEST_F(ModStorageTest, ValuesUseTheCompactEncoding) {
  auto db = open_ok();
  ASSERT_TRUE(db.save_mod_storage_changes("m", {{"t", storage::Value(std::string("abc"))},
                                                {"n", storage::Value(1.5)},
                                                {"b", storage::Value(true)}})
                  .has_value());
  auto conn = raw();
  auto st = conn.prepare("SELECT key, value FROM mod_storage ORDER BY key");
  std::map<std::string, std::vector<std::uint8_t>> rows;
  while (*st->step()) rows[*st->column_text(0)] = *st->column_blob(1);
  // The first byte gives the type. 0 is text, followed by its length; 1 is a number in eight
  // little-endian bytes, where 1.5 is 0x3FF8000000000000; 2 is a bool of one byte.
  EXPECT_EQ(rows, (std::map<std::string, std::vector<std::uint8_t>>{
                      {"t", {0x00, 0x03, 'a', 'b', 'c'}},
                      {"n", {0x01, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
                      {"b", {0x02, 0x01}}}));
}

TEST_F(ModStorageTest, KeysComeBackInByteOrderAndModsStayApart) {
  auto db = open_ok();
  ASSERT_TRUE(db.save_mod_storage_changes("m", {{"ab", storage::Value(1.0)},
                                                {"a", storage::Value(2.0)},
                                                {"B", storage::Value(3.0)}})
                  .has_value());
  ASSERT_TRUE(db.save_mod_storage_changes("other", {{"a", storage::Value(false)}}).has_value());
  const auto loaded = *db.load_mod_storage("m");
  std::vector<std::string> keys;
  for (const auto& [k, v] : loaded) keys.push_back(k);
  // Byte order puts "B" (0x42) before "a" (0x61), and a prefix before the longer key.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab"}));
  EXPECT_EQ(*db.load_mod_storage("other"), (Values{{"a", storage::Value(false)}}));
  EXPECT_TRUE(db.load_mod_storage("nobody")->empty());
}

TEST_F(ModStorageTest, NumbersSurviveBitForBit) {
  auto db = open_ok();
  // The last two are NaNs with their own payload bits, one signalling and one quiet with its sign
  // set. NaN never equals itself and -0.0 equals 0.0, so the check below compares bits.
  const double numbers[] = {-0.0, INFINITY, -INFINITY, std::bit_cast<double>(0x7FF0000000000123ull),
                            std::bit_cast<double>(0xFFF8000000000001ull)};
  std::vector<StorageChange> changes;
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    changes.emplace_back(std::to_string(i), storage::Value(numbers[i]));
  }
  ASSERT_TRUE(db.save_mod_storage_changes("m", changes).has_value());
  const auto loaded = *db.load_mod_storage("m");
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(loaded.at(std::to_string(i)))),
              std::bit_cast<std::uint64_t>(numbers[i]));
  }
}

TEST_F(ModStorageTest, TrailingBytesAreIgnoredAndBadValuesFailTheLoad) {
  { auto db = open_ok(); }
  // The database was opened and closed first so that the table exists. The blob is type 0, length
  // 3, "abc", then a spare 0xFF that the load must ignore.
  exec("INSERT INTO mod_storage VALUES ('m', 'a', X'0003616263FF')");
  {
    auto db = open_ok();
    EXPECT_EQ(*db.load_mod_storage("m"), (Values{{"a", storage::Value(std::string("abc"))}}));
  }
  // In order: a type past the last one, 2; no bytes at all; a bool byte of 2; three of a number's
  // eight bytes; a one-byte text holding 0xFF, which UTF-8 never uses; and a type index with six
  // continuation bytes before its end, more than its type allows.
  const std::pair<const char*, const char*> bad[] = {
      {"X'03'", "the value did not decode: unknown variant index"},
      {"X''", "the input ended while more data was expected"},
      {"X'0202'", "a bool byte was neither 0 nor 1"},
      {"X'01000000'", "the input ended while more data was expected"},
      {"X'0001FF'", "a text was not valid UTF-8"},
      {"X'80808080808000'", "a varint did not terminate within its type's width"},
  };
  // Key `a` from above stays readable, yet each load fails as a whole, and the message names `b`
  // as the cause.
  for (const auto& [blob, reason] : bad) {
    exec(std::string("INSERT OR REPLACE INTO mod_storage VALUES ('m', 'b', ") + blob + ")");
    auto db = open_ok();
    auto loaded = db.load_mod_storage("m");
    ASSERT_FALSE(loaded.has_value()) << blob;
    EXPECT_TRUE(loaded.error().is<world_error::ModStorage>());
    EXPECT_EQ(loaded.error().message(), std::string("mod `m` storage key `b`: ") + reason);
  }
  // A text value where a blob belongs is reported as a database error, not as a value that failed
  // to decode.
  exec("UPDATE mod_storage SET value = 'text' WHERE key = 'b'");
  auto db = open_ok();
  EXPECT_TRUE(db.load_mod_storage("m").error().is<world_error::Sql>());
}

TEST_F(ModStorageTest, ChangesApplyInOrder) {
  auto db = open_ok();
  // Removing a key that was never set and saving an empty batch both succeed and leave no row.
  ASSERT_TRUE(db.save_mod_storage_changes("m", {{"x", std::nullopt}}).has_value());
  ASSERT_TRUE(db.save_mod_storage_changes("m", {}).has_value());
  EXPECT_TRUE(db.load_mod_storage("m")->empty());

  // `k` is set then removed and ends absent; `j` is removed then set and stays. Doing all removals
  // first, or all sets first, would get one of them wrong.
  ASSERT_TRUE(db.save_mod_storage_changes("m", {{"k", storage::Value(true)},
                                                {"k", std::nullopt},
                                                {"j", std::nullopt},
                                                {"j", storage::Value(std::string("v"))}})
                  .has_value());
  EXPECT_EQ(*db.load_mod_storage("m"), (Values{{"j", storage::Value(std::string("v"))}}));
}

TEST_F(ModStorageTest, AFailedChangeKeepsNoneOfTheBatch) {
  auto db = open_ok();
  // RAISE(ABORT) undoes only the statement that hit it and leaves the transaction open. The row
  // for `first` would therefore survive unless the save rolled the batch back itself.
  ASSERT_TRUE(db.connection()
                  .execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON mod_storage "
                                 "WHEN NEW.key = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  auto saved = db.save_mod_storage_changes("m", {{"first", storage::Value(1.0)},
                                                 {"bad", storage::Value(2.0)},
                                                 {"third", storage::Value(3.0)}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(format_error_chain(saved.error()), "world database error\ncaused by: refused");
  // A transaction left open here would make the next BEGIN on this connection fail.
  EXPECT_FALSE(db.connection().in_transaction());
  EXPECT_TRUE(db.load_mod_storage("m")->empty());
}

}  // namespace
}  // namespace orrvik_core::persist
