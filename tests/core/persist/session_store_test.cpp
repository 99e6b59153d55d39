/*
 * Checks that a registry of player identities and names survives being written to a world database
 * and read back, and that neither direction loses or damages rows. Tests fill a registry in memory
 * and `flush` it, or write rows directly in SQL, then `load` through a second handle and compare.
 * Dirty marks are the state that links the steps: changes set them, a successful flush clears
 * them, and a failed one must leave them for the next attempt. A damaged identity or name ends up
 * in the load report, while a failing database read fails the whole load.
 */
#include "core/persist/session_store.h"

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "tests/core/persist/world_fixture.h"
#include "tests/core/support/people.h"

namespace orrvik_core::session::store {
namespace {

using identity::Identity;
using identity::PlayerUuid;
using identity::keyset::commitment_of;
using identity::keyset::KeySet;
using orrvik_core::testing::person;
using registry::IdentityRegistry;

// Writes two lowercase digits per byte, high half first: 0xA3 gives 10 and 3, so "a3". SQL blob
// literals in these tests are built from it.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

// `alice_second` and `alice_next` serve as further keys of alice, so they get no UUID here. `a`
// comes from her first key and must still name her after rotations.
class StoreTest : public persist::testing::WorldFixture {
 protected:
  const Identity alice = person(1);
  const Identity alice_second = person(2);
  const Identity alice_next = person(3);
  const Identity bob = person(4);
  const PlayerUuid a = alice.uuid_as_root();
  const PlayerUuid b = bob.uuid_as_root();

  void SetUp() override {
    WorldFixture::SetUp();
    open_ok();  // the schema, for rows written directly
  }

  /// Loads from a fresh handle, as a new process would.
  std::pair<IdentityRegistry, LoadReport> reload() {
    auto db = open_ok();
    auto loaded = load(db);
    // A fatal assertion needs a function returning void, so this one is non-fatal. The error chain
    // is evaluated only when the check fails.
    EXPECT_TRUE(loaded.has_value()) << format_error_chain(loaded.error());
    return std::move(*loaded);
  }

  /// Writes one `player_keys` row; blobs are given as SQL literals (x'..' or NULL).
  void row(std::string_view uuid, std::string_view pubkey, std::string_view next,
           std::int64_t added_at, std::string_view added_by) {
    // Only the uuid is quoted here, so it can be any text, even one that is no UUID. The key
    // columns are pasted as SQL, which lets callers pass NULL or a value of the wrong type.
    // `revoked_at` is not named and takes the column's default.
    exec(
        "INSERT INTO player_keys (uuid, pubkey, next_key_hash, added_at, added_by_pubkey) "
        "VALUES ('" +
        std::string(uuid) + "', " + std::string(pubkey) + ", " + std::string(next) + ", " +
        std::to_string(added_at) + ", " + std::string(added_by) + ")");
  }
  static std::string blob(const Identity& id) { return "x'" + hex(id.public_key().bytes()) + "'"; }

  /// Messages of the skipped entries.
  static std::vector<std::string> texts(const LoadReport& report) {
    // Keeps the report's order, so comparing the result also checks the order in which entries
    // were skipped.
    std::vector<std::string> out;
    for (const StoreError& e : report.skipped) out.push_back(e.message());
    return out;
  }

  /// Makes every write to the two tables fail (a flush that writes must then fail).
  void forbid_writes() {
    // Creates six triggers, such as `no_INSERT_player_keys`. SQLite runs them per row, so a
    // statement that matches no row still passes.
    for (const char* table : {"player_keys", "player_names"}) {
      for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
        exec(std::string("CREATE TRIGGER no_") + op + "_" + table + " BEFORE " + op + " ON " +
             table + " BEGIN SELECT RAISE(ABORT, 'written'); END");
      }
    }
  }
};

TEST_F(StoreTest, EmptyDatabaseLoadsAnEmptyRegistry) {
  auto [reg, report] = reload();
  EXPECT_TRUE(reg.key_sets().empty());
  EXPECT_TRUE(reg.names().empty());
  EXPECT_EQ(report.identities, 0u);
  EXPECT_EQ(report.names, 0u);
  EXPECT_TRUE(report.skipped.empty());
}

// Alice's first key is added at 10, her second at 20, and a rotation at 30 revokes the second in
// favour of `alice_next`. With bob's one key that makes four key rows, and two names remain.
TEST_F(StoreTest, KeysRevocationsAndNamesSurviveAReopen) {
  {
    auto db = open_ok();
    IdentityRegistry reg;
    reg.insert(KeySet(alice.public_key(), std::nullopt, 10));
    reg.insert(KeySet(bob.public_key(), std::nullopt, 11));
    // Commits the second key to its successor in advance. The rotation at 30 then presents
    // `alice_next`, the key this hash was made from.
    const auto c = commitment_of(alice_next.public_key());
    // The signed payload must hold the same UUID, new key and commitment as the arguments, and the
    // signer is a key already active for `a`.
    ASSERT_TRUE(reg.add_key(
        a, alice.public_key(), alice_second.public_key(), c,
        alice.sign(identity::keyset::add_key_payload(a, alice_second.public_key(), c)), 20));
    ASSERT_TRUE(reg.rotate_key(a, alice_second.public_key(), alice_next.public_key(), std::nullopt,
                               alice_second.sign(identity::keyset::rotation_payload(
                                   a, alice_next.public_key(), std::nullopt)),
                               30));
    ASSERT_TRUE(reg.bind_name("Alice", a));
    ASSERT_TRUE(reg.bind_name("Bobby", b));
    ASSERT_TRUE(reg.bind_name("Bob", b));  // releases "Bobby"
    ASSERT_TRUE(flush(db, reg));
    EXPECT_FALSE(reg.is_dirty());

    auto [loaded, report] = reload();
    EXPECT_TRUE(report.skipped.empty());
    EXPECT_EQ(report.identities, 2u);
    EXPECT_EQ(report.names, 2u);
    EXPECT_EQ(loaded.key_sets().at(a).keys(), reg.key_sets().at(a).keys());
    EXPECT_EQ(loaded.key_sets().at(b).keys(), reg.key_sets().at(b).keys());
    // The key-to-identity index has no table of its own among those checked here, so this shows
    // that loading rebuilds it. The revoked second key resolves to nobody, although its row is
    // kept.
    EXPECT_EQ(loaded.by_key(), reg.by_key());
    EXPECT_EQ(loaded.names(), reg.names());
    EXPECT_FALSE(loaded.is_dirty());
    EXPECT_EQ(loaded.identity_of(alice_next.public_key()), a);
    EXPECT_FALSE(loaded.identity_of(alice_second.public_key()).has_value());
  }
  // The rows as stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_keys"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_keys WHERE revoked_at = 30 AND pubkey = " +
                  blob(alice_second)),
            1);
  // The two roots, alice's and bob's, are the rows without a signer. Both of alice's later keys
  // name the key that added them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_keys WHERE added_by_pubkey IS NULL"), 2);
  // "Bobby" was bound and released before the single flush, so it must not reach the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_names WHERE server_name = 'Bobby'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_names WHERE uuid = '" + a.to_hex() + "'"), 1);
}

// Guards against a revocation that sticks in the table. After the first flush alice's row says
// revoked at 20; the second rebind makes that key active again, so the second flush has to clear
// the stored time as well as revoke the other key at 30.
TEST_F(StoreTest, AKeyActiveAgainIsStoredActive) {
  auto db = open_ok();
  IdentityRegistry reg;
  reg.insert(KeySet(alice.public_key(), std::nullopt, 10));
  ASSERT_TRUE(reg.admin_rebind(a, alice_second.public_key(), 20));
  ASSERT_TRUE(flush(db, reg));  // alice's root stored as revoked at 20
  ASSERT_TRUE(reg.admin_rebind(a, alice.public_key(), 30));
  ASSERT_TRUE(flush(db, reg));

  auto [loaded, report] = reload();
  // Indexing the first text is valid because the message is built only if something was skipped.
  ASSERT_TRUE(report.skipped.empty()) << texts(report)[0];
  EXPECT_TRUE(loaded.key_sets().at(a).keys().at(alice.public_key()).is_active());
  EXPECT_EQ(loaded.key_sets().at(a).keys().at(alice_second.public_key()).revoked_at, 30);
  EXPECT_EQ(loaded.identity_of(alice.public_key()), a);
  EXPECT_FALSE(loaded.identity_of(alice_second.public_key()).has_value());
  // Rebinding changes which key is active, not which is the root, so `a` still names this
  // identity.
  EXPECT_EQ(loaded.key_sets().at(a).root(), alice.public_key());
}

TEST_F(StoreTest, AFlushWithNothingMarkedTouchesNoRow) {
  auto db = open_ok();
  IdentityRegistry reg;
  reg.insert(KeySet(alice.public_key(), std::nullopt, 10));
  ASSERT_TRUE(reg.bind_name("Alice", a));
  ASSERT_TRUE(flush(db, reg));
  // Placed after the first flush, so that one can still write. From here on a flush that changes
  // any row returns an error.
  forbid_writes();
  EXPECT_TRUE(flush(db, reg).has_value());
  EXPECT_FALSE(db.connection().in_transaction());

  // Proves the triggers work: without this refused flush, the quiet one above could pass for the
  // wrong reason.
  ASSERT_TRUE(reg.bind_name("Al", a));  // now there is something to write
  const auto refused = flush(db, reg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<store_error::World>());
}

// Keys and names must be stored in one transaction. If the keys stayed while the names failed, the
// table would hold half a change.
TEST_F(StoreTest, AFailedFlushWritesNothingAndKeepsTheMarks) {
  auto db = open_ok();
  IdentityRegistry reg;
  reg.insert(KeySet(alice.public_key(), std::nullopt, 10));
  ASSERT_TRUE(reg.bind_name("Alice", a));
  exec(
      "CREATE TRIGGER no_names BEFORE INSERT ON player_names BEGIN SELECT RAISE(ABORT, 'names "
      "are closed'); END");

  const auto failed = flush(db, reg);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<store_error::World>());
  EXPECT_EQ(format_error_chain(failed.error()),
            "world database error\ncaused by: names are closed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_keys"), 0);  // the key row went with it
  // With the marks intact, the same registry can be flushed again once the trigger is gone,
  // without repeating any change.
  EXPECT_EQ(reg.dirty_identities(), std::set<PlayerUuid>{a});
  EXPECT_EQ(reg.dirty_names(), registry::NameSet{"Alice"});

  exec("DROP TRIGGER no_names");
  ASSERT_TRUE(flush(db, reg));
  EXPECT_FALSE(reg.is_dirty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_keys"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_names"), 1);
}

// A rotation changes an old row as well as adding one: alice's key gains `revoked_at` 40 and the
// new key is added at 40. Renaming must likewise remove the "Alice" row, leaving just "Ally".
TEST_F(StoreTest, FlushRewritesEveryKeyOfAChangedIdentity) {
  auto db = open_ok();
  const auto c = commitment_of(alice_next.public_key());
  IdentityRegistry reg;
  reg.insert(KeySet(alice.public_key(), c, 10));
  ASSERT_TRUE(reg.bind_name("Alice", a));
  ASSERT_TRUE(flush(db, reg));

  ASSERT_TRUE(reg.rotate_key(
      a, alice.public_key(), alice_next.public_key(), std::nullopt,
      alice.sign(identity::keyset::rotation_payload(a, alice_next.public_key(), std::nullopt)),
      40));
  ASSERT_TRUE(reg.bind_name("Ally", a));
  ASSERT_TRUE(flush(db, reg));
  const auto rows = db.all_player_keys(a.to_hex()).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].pubkey, std::vector<std::uint8_t>(alice.public_key().bytes().begin(),
                                                      alice.public_key().bytes().end()));
  EXPECT_EQ(rows[0].revoked_at, 40);
  EXPECT_EQ(rows[1].added_at, 40);
  EXPECT_EQ(rows[1].revoked_at, std::nullopt);
  EXPECT_EQ(db.all_name_bindings().value(), (persist::TextPairs{{"Ally", a.to_hex()}}));
}

// One healthy identity sits among four damaged ones, each broken differently, and two of the four
// names lead nowhere. Loading must keep what is usable, report the rest and leave the table alone.
TEST_F(StoreTest, DamagedIdentitiesAndBindingsAreSkippedAndKept) {
  const std::string good = a.to_hex();
  row(good, blob(alice), "NULL", 10, "NULL");
  const std::string broken(64, 'c');  // a readable uuid text whose key is not
  // 62 hex digits are 31 bytes, one short of a key. The commitment in the next row has 32 digits,
  // so 16 bytes.
  row(broken, "x'" + std::string(62, 'a') + "'", "NULL", 10, "NULL");
  row("short-hash", blob(bob), "x'" + std::string(32, 'b') + "'", 10, "NULL");
  // The only key names alice's key as its signer, but that key has no row under this identity, so
  // no valid set can be formed.
  row("all-signed", blob(alice_second), "NULL", 10, blob(alice));
  // This key has the right length of 32 bytes, so it is refused for its value and not its size.
  row("small-order", "x'01" + std::string(62, '0') + "'", "NULL", 10, "NULL");
  exec("INSERT INTO player_names VALUES ('Alice', '" + good + "'), ('Ghost', '" + broken +
       "'), "
       "('Ten', '0123456789'), ('Upper', '" +
       [&] {
         std::string upper = good;
         // The uppercase UUID must read as the same player, so "Upper" binds to `a` just like
         // "Alice".
         for (char& ch : upper)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       }() +
       "')");

  auto [reg, report] = reload();
  EXPECT_EQ(report.identities, 1u);
  EXPECT_EQ(report.names, 2u);
  // Identities come first, in the text order of their uuid rather than the order of insertion,
  // then the names. "Ghost" has a readable UUID but fails because its identity was skipped before.
  EXPECT_EQ(texts(report),
            (std::vector<std::string>{
                "stored identity `all-signed` does not form a valid key set: that key is not part "
                "of this identity",
                "stored identity `" + broken +
                    "` has an unusable public key: expected 32 bytes, found 31. The row is kept; "
                    "the identity is skipped so the rest of the server can start.",
                "stored identity `short-hash` has an unusable public key: pre-rotation commitment "
                "is 16 bytes, expected 32. The row is kept; the identity is skipped so the rest of "
                "the server can start.",
                "stored identity `small-order` has an unusable public key: malformed public key. "
                "The row is kept; the identity is skipped so the rest of the server can start.",
                "stored identity `" + broken +
                    "` does not form a valid key set: holds the name `Ghost` but has no loadable "
                    "key set",
                "stored identity `0123456789` has an unreadable UUID: `0123456789` is not a valid "
                "player UUID (expected 64 hex characters)",
            }));
  EXPECT_TRUE(report.skipped[0].is<store_error::BadKeySet>());
  EXPECT_TRUE(report.skipped[1].is<store_error::BadKey>());
  EXPECT_TRUE(report.skipped[4].is<store_error::BadKeySet>());
  EXPECT_TRUE(report.skipped[5].is<store_error::BadUuid>());
  EXPECT_EQ(reg.names(), (registry::NameMap{{"Alice", a}, {"Upper", a}}));
  // Loading marks nothing dirty, so a later flush has no reason to rewrite or remove the damaged
  // rows.
  EXPECT_FALSE(reg.is_dirty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_keys"), 5);  // nothing deleted
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_names"), 4);
}

TEST_F(StoreTest, RootIsTheEarliestUnsignedRowAndTiesGoToTheSmallerKey) {
  const Identity* low = &alice;
  const Identity* high = &bob;
  // Which key is smaller depends on the key bytes, so it is settled here. The larger is then
  // inserted first, so that insertion order would give the wrong root.
  if (high->public_key() < low->public_key()) std::swap(low, high);
  row("x", blob(*high), "NULL", 5, "NULL");
  row("x", blob(*low), "NULL", 5, "NULL");
  // The stored text "x" only groups these rows; the identity's UUID comes from its root. Time 1
  // would win, but a signed key cannot be the root, which leaves the two rows at time 5.
  row("x", blob(alice_next), "NULL", 1, blob(*high));  // earliest, but signed
  auto [reg, report] = reload();
  ASSERT_EQ(report.identities, 1u);
  const PlayerUuid expected = low->uuid_as_root();
  ASSERT_TRUE(reg.key_sets().contains(expected));
  EXPECT_EQ(reg.key_sets().at(expected).root(), low->public_key());
}

TEST_F(StoreTest, AKeyStoredForTwoIdentitiesStaysWithTheFirst) {
  // "aa…" sorts before "bb…": the identity stored under it is loaded first.
  row(std::string(64, 'a'), blob(alice), "NULL", 1, "NULL");
  row(std::string(64, 'a'), blob(alice_next), "NULL", 2, blob(alice));
  row(std::string(64, 'b'), blob(bob), "NULL", 1, "NULL");
  // `alice_next` is now claimed by both. The clash costs bob neither his identity nor his own key,
  // and it is reported in the log.
  row(std::string(64, 'b'), blob(alice_next), "NULL", 2, blob(bob));
  // Must exist before the load, or the warning would be missed.
  log::Capture capture;
  auto [reg, report] = reload();
  EXPECT_EQ(report.identities, 2u);
  EXPECT_EQ(reg.identity_of(alice_next.public_key()), a);
  EXPECT_EQ(reg.identity_of(bob.public_key()), b);
  EXPECT_TRUE(capture.contains("a key is claimed by two identities; it stays with the first"));
}

TEST_F(StoreTest, ADatabaseFailureFailsTheLoad) {
  // Text where a blob belongs fails the read itself, unlike a blob with bad contents, which is
  // skipped. `load` is called directly since `reload` expects success.
  row("u", "'not a blob'", "NULL", 1, "NULL");
  auto db = open_ok();
  const auto loaded = load(db);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().is<store_error::World>());
  EXPECT_EQ(loaded.error().message(), "world database error");
  EXPECT_NE(loaded.error().source(), nullptr);
}

}  // namespace
}  // namespace orrvik_core::session::store
