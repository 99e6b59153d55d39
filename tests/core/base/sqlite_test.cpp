/*
 * Runs the SQLite wrapper against real databases: an in-memory one, made anew for each fixture
 * test, and files in a scratch directory for the open flags. Values are bound to a prepared
 * statement, executed and read back through a second statement, so both directions are checked
 * together. Errors are checked by code and, in many cases, by the exact message. The later tests
 * cover reset, the statement cache, moving a connection and transactions.
 */
#include "core/base/sqlite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <unistd.h>

namespace orrvik_core::sqlite {
namespace {

// Gives each test its own connection with one table t, and helpers to put in a value and read it
// back.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open_in_memory();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Moved into the optional because the connection only exists once opening has succeeded.
    conn_.emplace(std::move(*opened));
    // Column v has no declared type, so SQLite applies no conversion and each value keeps the
    // storage class it was bound with.
    ASSERT_TRUE(conn_->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v)").has_value());
  }

  // Inserts one row; bind receives the statement and must bind parameter 2 itself, which lets each
  // test choose the type. A failed ASSERT here leaves only this helper, not the calling test.
  void insert_value(std::string_view key, auto bind) {
    auto st = conn_->prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind_text(1, key).has_value());
    ASSERT_TRUE(bind(*st).has_value());
    auto changed = st->execute();
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_EQ(*changed, 1);
  }

  // Returns the statement already standing on the row for key, so the caller can read column 0
  // directly. EXPECT is used because ASSERT cannot leave a function that returns a value. The key
  // must exist: a missing row is recorded as a failure.
  Statement select(std::string_view key) {
    auto st = conn_->prepare("SELECT v FROM t WHERE k = ?1");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind_text(1, key).has_value());
    EXPECT_TRUE(st->step_row().has_value());
    return std::move(*st);
  }

  std::int64_t count_rows() {
    auto st = conn_->prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(st->step_row().has_value());
    return *st->column_int64(0);
  }

  std::optional<Connection> conn_;
};

TEST_F(SqliteTest, ValuesRoundTripWithTheirStorageClass) {
  const std::vector<std::uint8_t> bytes{0, 1, 0xFF};
  // A quiet NaN with extra payload bits.
  const double nan_payload = std::bit_cast<double>(0x7FF8000000000123ull);
  insert_value("int", [](Statement& s) { return s.bind_int64(2, INT64_MIN); });
  insert_value("real", [&](Statement& s) { return s.bind_double(2, nan_payload); });
  // The length is given because a view made from the bare literal would end at the zero byte and
  // lose the "b".
  insert_value("text", [](Statement& s) { return s.bind_text(2, std::string_view("a\0b", 3)); });
  insert_value("blob", [&](Statement& s) { return s.bind_blob(2, bytes); });
  insert_value("empty", [](Statement& s) { return s.bind_blob(2, {}); });
  insert_value("empty_text", [](Statement& s) { return s.bind_text(2, std::string_view()); });
  insert_value("null", [](Statement& s) { return s.bind_null(2); });

  EXPECT_EQ(*select("int").column_int64(0), INT64_MIN);
  EXPECT_EQ(*select("text").column_text(0), std::string("a\0b", 3));
  EXPECT_EQ(*select("blob").column_blob(0), bytes);
  // An empty blob stays a zero-length BLOB, not NULL.
  auto empty = select("empty");
  EXPECT_EQ(empty.column_type(0), ColumnType::Blob);
  EXPECT_TRUE(empty.column_blob(0)->empty());
  // So does an empty text, even from a view without storage.
  EXPECT_EQ(select("empty_text").column_type(0), ColumnType::Text);
  // The optional readers turn NULL into an empty optional inside a successful result, where the
  // plain readers report an error.
  EXPECT_FALSE(select("null").column_optional_blob(0)->has_value());
  EXPECT_FALSE(select("null").column_optional_int64(0)->has_value());
  // An INTEGER may be read as a double; INT64_MIN is -2^63, a power of two, so the conversion is
  // exact.
  EXPECT_EQ(*select("int").column_double(0), static_cast<double>(INT64_MIN));
  // SQLite stores a bound NaN as NULL; other reals keep their bits.
  EXPECT_EQ(select("real").column_type(0), ColumnType::Null);
  insert_value("neg0", [](Statement& s) { return s.bind_double(2, -0.0); });
  // -0.0 equals 0.0, so only the sign bit shows that the value came back unchanged.
  EXPECT_TRUE(std::signbit(*select("neg0").column_double(0)));
}

TEST_F(SqliteTest, ReadingTheWrongStorageClassIsAnError) {
  insert_value("text", [](Statement& s) { return s.bind_text(2, "x"); });
  insert_value("null", [](Statement& s) { return s.bind_null(2); });
  // Text that is not UTF-8 can only come from SQL itself: binding refuses it.
  ASSERT_TRUE(conn_->execute_batch("INSERT INTO t VALUES ('bad', CAST(X'C328' AS TEXT))"));
  auto refused = conn_->prepare("SELECT ?1");
  ASSERT_TRUE(refused.has_value());
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  auto bound = refused->bind_text(1, "\xC3\x28");
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().code(), kCodeMismatch);
  EXPECT_EQ(bound.error().message(), "text for parameter 1 is not UTF-8");

  auto text = select("text");
  auto blob = text.column_blob(0);
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().code(), kCodeMismatch);
  EXPECT_EQ(blob.error().message(), "column 0 (`v`) holds TEXT, not BLOB");
  EXPECT_FALSE(text.column_int64(0).has_value());
  EXPECT_FALSE(text.column_double(0).has_value());
  // The query has a single column, so index 3 is a range error, not a mismatch.
  EXPECT_EQ(text.column_int64(3).error().code(), kCodeRange);

  auto null = select("null");
  EXPECT_EQ(null.column_int64(0).error().message(), "column 0 (`v`) holds NULL, not INTEGER");
  EXPECT_FALSE(null.column_text(0).has_value());

  EXPECT_EQ(select("bad").column_text(0).error().code(), kCodeMismatch);
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessageAndCode) {
  auto missing = conn_->prepare("SELECT value FROM meta");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no such table: meta");
  EXPECT_EQ(missing.error().primary_code(), kCodeError);

  insert_value("k", [](Statement& s) { return s.bind_int64(2, 1); });
  auto dup = conn_->prepare("INSERT INTO t (k, v) VALUES (?1, 2)");
  ASSERT_TRUE(dup->bind_text(1, "k").has_value());
  // The repeated key is found when the statement runs, not when it is prepared, so the error comes
  // from execute.
  auto stepped = dup->execute();
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error().primary_code(), 19);  // SQLITE_CONSTRAINT
  EXPECT_EQ(stepped.error().message(), "UNIQUE constraint failed: t.k");

  auto fresh = conn_->prepare("SELECT ?1");
  EXPECT_EQ(fresh->bind_int64(9, 1).error().primary_code(), kCodeRange);

  auto none = conn_->prepare("SELECT v FROM t WHERE k = 'absent'");
  // A query with no row left is reported as an error with the code kCodeDone, so callers can tell
  // "no row" from a real failure by the code.
  auto row = none->step_row();
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().code(), kCodeDone);
}

TEST_F(SqliteTest, StatementRunsAgainAfterReset) {
  auto st = conn_->prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
  for (int i = 0; i < 3; ++i) {
    const std::string key = std::to_string(i);
    ASSERT_TRUE(st->bind_text(1, key).has_value());
    ASSERT_TRUE(st->bind_int64(2, i).has_value());
    ASSERT_TRUE(st->execute().has_value());
    // SQLite takes new bindings only on a statement that has been reset since its last step, so
    // the next round depends on this call.
    st->reset();
  }
  EXPECT_EQ(count_rows(), 3);
}

TEST_F(SqliteTest, CachedStatementIsCompiledOnceAndSurvivesAMove) {
  constexpr std::string_view kSelect = "SELECT v FROM t WHERE k = ?1";
  insert_value("a", [](Statement& s) { return s.bind_int64(2, 7); });
  auto first = conn_->prepare_cached(kSelect);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->bind_text(1, "a").has_value());
  ASSERT_TRUE((*first)->step_row().has_value());  // left mid-result on purpose

  Connection moved = std::move(*conn_);
  // The text is passed in a new string, so the cache has to match on the characters and not on the
  // address of the first text.
  auto again = moved.prepare_cached(std::string(kSelect));
  ASSERT_TRUE(again.has_value());
  // Compares the statement pointers: the same compiled statement is handed out after the move.
  EXPECT_EQ(*again, *first);
  // It comes back reset: stepping runs the query from the start.
  ASSERT_TRUE((*again)->step_row().has_value());
  EXPECT_EQ(*(*again)->column_int64(0), 7);

  auto bad = moved.prepare_cached("SELECT v FROM nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "no such table: nowhere");
  // Hands the connection back to the fixture, whose conn_ was moved from above.
  conn_.emplace(std::move(moved));
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBack) {
  {
    auto tx = Transaction::begin(*conn_);
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(conn_->in_transaction());
    // The insert succeeds inside the transaction, so the zero rows counted below come from the
    // rollback and not from a failed insert.
    insert_value("dropped", [](Statement& s) { return s.bind_int64(2, 1); });
  }  // dropped without commit
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(count_rows(), 0);

  auto tx = Transaction::begin(*conn_);
  insert_value("kept", [](Statement& s) { return s.bind_int64(2, 1); });
  // A second BEGIN inside the open transaction fails with SQLite's message.
  auto nested = Transaction::begin(*conn_);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(), "cannot start a transaction within a transaction");
  ASSERT_TRUE(tx->commit().has_value());
  EXPECT_FALSE(conn_->in_transaction());
  // The one row shows that the failed nested BEGIN left the outer transaction and its insert
  // intact.
  EXPECT_EQ(count_rows(), 1);

  auto explicit_rollback = Transaction::begin(*conn_);
  insert_value("gone", [](Statement& s) { return s.bind_int64(2, 1); });
  ASSERT_TRUE(explicit_rollback->rollback().has_value());
  EXPECT_EQ(count_rows(), 1);
}

TEST(SqliteOpen, MissingFileWithoutCreateFlagFails) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("orrvik_sqlite_open_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto failed = Connection::open(dir / "absent.sqlite", open_flags::kReadWrite);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().primary_code(), 14);  // SQLITE_CANTOPEN
  // A failed open must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.sqlite"));

  auto created = Connection::open(
      dir / "new.sqlite", open_flags::kReadWrite | open_flags::kCreate | open_flags::kNoMutex);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "new.sqlite"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orrvik_core::sqlite
