/*
 * Checks the stored keys of players and the table binding names to players. Adding a key again
 * updates its row instead of adding a second one, so the tests look at which columns a rewrite may
 * touch. Reads have a fixed order and fail as a whole when one column has the wrong type. Damaged
 * rows are planted with plain SQL while the database is open.
 */
#include <gtest/gtest.h>

#include "core/persist/world_db.h"
#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using PlayerKeysTest = testing::WorldFixture;
using Bytes = std::vector<std::uint8_t>;

// Keys of one repeated byte sort by `n`, and their length of 32 sets them apart from the damaged
// rows planted below.
Bytes key(std::uint8_t n) {
  return Bytes(32, n);
}

TEST_F(PlayerKeysTest, RewritingAKeyChangesOnlyItsCommitment) {
  auto db = open_ok();
  const Bytes first_hash(32, 0xA1), second_hash(32, 0xB2);
  ASSERT_TRUE(db.add_player_key("u", key(1), first_hash, 100, std::nullopt));
  ASSERT_TRUE(db.revoke_player_key("u", key(1), 150));
  ASSERT_TRUE(db.add_player_key("u", key(1), second_hash, 200, key(9)));

  const auto rows = db.all_player_keys("u").value();
  ASSERT_EQ(rows.size(), 1u);
  // Of the second add only the hash 0xB2 is taken. The time stays 100 rather than 200, `key(9)` is
  // not stored, and the revocation at 150 remains.
  EXPECT_EQ(rows[0], (StoredPlayerKey{key(1), second_hash, 100, std::nullopt, 150}));

  // Passing no hash clears the stored one; it does not mean "leave as it is".
  ASSERT_TRUE(db.add_player_key("u", key(1), std::nullopt, 300, std::nullopt));
  EXPECT_EQ(db.all_player_keys("u").value()[0].next_key_hash, std::nullopt);
  EXPECT_EQ(db.all_player_keys("u").value()[0].revoked_at, 150);  // a rewrite keeps it

  ASSERT_TRUE(db.clear_player_key_revocation("u", key(1)));
  EXPECT_EQ(db.all_player_keys("u").value()[0].revoked_at, std::nullopt);
  // Revoking or clearing a row that does not exist is no error and writes nothing.
  ASSERT_TRUE(db.revoke_player_key("u", key(2), 1));
  ASSERT_TRUE(db.clear_player_key_revocation("nobody", key(1)));
  // Still one row: neither call created one for `key(2)` or for "nobody".
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_keys"), 1);
}

TEST_F(PlayerKeysTest, ReadersKeepTheirOrders) {
  auto db = open_ok();
  // Keys 5 and 4 share time 20 and go in the wrong way round, and the earlier key 3 comes last, so
  // insertion order cannot pass for the expected one.
  ASSERT_TRUE(db.add_player_key("b", key(5), std::nullopt, 20, key(3)));
  ASSERT_TRUE(db.add_player_key("b", key(4), std::nullopt, 20, key(3)));
  ASSERT_TRUE(db.add_player_key("b", key(3), std::nullopt, 10, std::nullopt));
  ASSERT_TRUE(db.add_player_key("a", key(1), std::nullopt, 5, std::nullopt));
  ASSERT_TRUE(db.revoke_player_key("a", key(1), 6));  // only revoked rows: still listed

  // Player "b" has three rows but is listed once.
  EXPECT_EQ(db.all_player_uuids().value(), (std::vector<std::string>{"a", "b"}));
  std::vector<Bytes> order;
  const auto rows = db.all_player_keys("b").value();
  for (const auto& row : rows) order.push_back(row.pubkey);
  EXPECT_EQ(order, (std::vector<Bytes>{key(3), key(4), key(5)}));  // by time, then bytes
  EXPECT_TRUE(db.all_player_keys("nobody").value().empty());
}

TEST_F(PlayerKeysTest, NamesHaveOneHolder) {
  auto db = open_ok();
  EXPECT_TRUE(db.all_name_bindings().value().empty());
  ASSERT_TRUE(db.set_name("ann", "u1"));
  ASSERT_TRUE(db.set_name("Bob", "u2"));
  // Binding a held name again moves it from u1 to u3 without an error.
  ASSERT_TRUE(db.set_name("ann", "u3"));
  ASSERT_TRUE(db.release_name("nobody"));
  // Names sort by bytes, so "Bob" comes before "ann".
  EXPECT_EQ(db.all_name_bindings().value(), (TextPairs{{"Bob", "u2"}, {"ann", "u3"}}));
  ASSERT_TRUE(db.release_name("Bob"));
  EXPECT_EQ(db.all_name_bindings().value(), (TextPairs{{"ann", "u3"}}));
}

TEST_F(PlayerKeysTest, ColumnsOfAnotherTypeFailTheWholeRead) {
  auto db = open_ok();
  ASSERT_TRUE(db.add_player_key("u", key(1), std::nullopt, 1, std::nullopt));
  // Each statement puts a wrong type in one column: a text key, a text time, a text revocation, an
  // integer hash. SQLite stores them all, so the reader has to notice.
  const char* damage[] = {
      "INSERT INTO player_keys (uuid, pubkey, added_at) VALUES ('u', 'text key', 2)",
      "INSERT INTO player_keys (uuid, pubkey, added_at) VALUES ('u', x'02', 'soon')",
      "INSERT INTO player_keys (uuid, pubkey, added_at, revoked_at) VALUES ('u', x'03', 3, 'x')",
      "INSERT INTO player_keys (uuid, pubkey, next_key_hash, added_at) VALUES ('u', x'04', 7, 4)",
  };
  for (const char* sql : damage) {
    exec(sql);
    const auto rows = db.all_player_keys("u");
    ASSERT_FALSE(rows.has_value()) << sql;
    EXPECT_TRUE(rows.error().is<world_error::Sql>());
    EXPECT_EQ(rows.error().message(), "world database error");
    // The planted keys are one or eight bytes long, so this removes them and keeps the good row,
    // and the next statement is tested alone.
    exec("DELETE FROM player_keys WHERE length(pubkey) != 32");
  }
  EXPECT_EQ(db.all_player_keys("u").value().size(), 1u);

  // SQLite does not turn a blob into text on insert, so the uuid column really holds a blob here.
  exec("INSERT INTO player_names (server_name, uuid) VALUES ('ann', x'00ff')");
  const auto names = db.all_name_bindings();
  ASSERT_FALSE(names.has_value());
  EXPECT_TRUE(names.error().is<world_error::Sql>());
}

}  // namespace
}  // namespace orrvik_core::persist
