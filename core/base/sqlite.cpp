/*
 * Runs SQL through the SQLite C API and turns its result codes into returned errors. A Connection
 * compiles text into a Statement; the caller binds parameters, steps, then reads columns of the
 * current row, and the typed readers check the storage class first instead of letting SQLite
 * convert the value. Most failures pass through error_of, which reads the error state kept by the
 * connection, so it has to run before another call on that connection replaces it. Cached
 * statements are shared by their text, and a Transaction asks SQLite's autocommit state whether
 * there is still something to roll back.
 */
#include "core/base/sqlite.h"

#include <sqlite3.h>

#include <climits>

#include "core/base/utf8.h"

namespace orrvik_core::sqlite {

// The header repeats these numbers so that its users need not include sqlite3.h; a value that
// differs from SQLite's stops the build here.
static_assert(kCodeError == SQLITE_ERROR && kCodeMismatch == SQLITE_MISMATCH &&
              kCodeRange == SQLITE_RANGE && kCodeDone == SQLITE_DONE);
static_assert(open_flags::kReadOnly == SQLITE_OPEN_READONLY &&
              open_flags::kReadWrite == SQLITE_OPEN_READWRITE &&
              open_flags::kCreate == SQLITE_OPEN_CREATE && open_flags::kUri == SQLITE_OPEN_URI &&
              open_flags::kNoMutex == SQLITE_OPEN_NOMUTEX);

namespace {

// With a handle, `rc` is ignored in favour of the connection's extended code and message. `rc`
// counts only when there is no handle to ask, as when an open could not allocate one.
SqlError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return SqlError(rc, sqlite3_errstr(rc));
  return SqlError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

ColumnType to_column_type(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "INTEGER";
    case ColumnType::Real:
      return "REAL";
    case ColumnType::Text:
      return "TEXT";
    case ColumnType::Blob:
      return "BLOB";
    case ColumnType::Null:
      return "NULL";
  }
  return "NULL";
}

// ---------------------------------------------------------------------------
// Statement

void FinalizeStatement::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

// close_v2 defers the close while a statement is still alive instead of leaking.
void CloseConnection::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

SqlError Statement::last_error() const {
  return error_of(sqlite3_db_handle(stmt_.get()), SQLITE_ERROR);
}

// Runs straight after the bind call, while the connection still holds that bind's error.
Result<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(sqlite3_db_handle(stmt_.get()), rc));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // `column_text` refuses text that is not UTF-8, so such text is never written: one bad
  // name would otherwise fail every later read of its table.
  if (!is_valid_utf8({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()})) {
    return std::unexpected(
        SqlError(kCodeMismatch, "text for parameter " + std::to_string(index) + " is not UTF-8"));
  }
  // A null pointer would bind NULL; an empty view must stay a zero-length TEXT.
  const char* data = value.data() == nullptr ? "" : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's buffer may go
  // away before the statement is stepped.
  return check_bind(
      sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // As for text: an empty blob must stay a zero-length BLOB.
  static const std::uint8_t kEmpty = 0;
  // SQLite binds NULL for a null pointer whatever the length, so an empty span points at a dummy
  // byte that is never read, its length being 0.
  const void* data = value.empty() ? &kEmpty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_.get(), index));
}

Result<void> Statement::bind_optional_blob(int index,
                                           const std::optional<std::vector<std::uint8_t>>& value) {
  if (!value) return bind_null(index);
  return bind_blob(index, *value);
}

Result<void> Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  if (!value) return bind_null(index);
  return bind_int64(index, *value);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(sqlite3_db_handle(stmt_.get()), rc));
}

Result<std::int64_t> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
  }
  // The count belongs to the connection, not the statement, so it is read at once, before another
  // statement can change it.
  return sqlite3_changes64(sqlite3_db_handle(stmt_.get()));
}

// On success the statement stays on its row so that the column readers can be used; nothing is
// reset here.
Result<void> Statement::step_row() {
  auto row = step();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::unexpected(SqlError(kCodeDone, "query returned no rows"));
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
}

ColumnType Statement::column_type(int index) const {
  return to_column_type(sqlite3_column_type(stmt_.get(), index));
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_.get(), index);
  return name == nullptr ? std::string() : std::string(name);
}

Result<void> Statement::expect_type(int index, ColumnType wanted, bool also_integer) const {
  // The range is checked before the type because SQLite leaves the result of asking for a column
  // outside the row undefined.
  if (index < 0 || index >= sqlite3_column_count(stmt_.get())) {
    return std::unexpected(
        SqlError(kCodeRange, "column index " + std::to_string(index) + " is out of range"));
  }
  const ColumnType found = column_type(index);
  // An INTEGER 3 passes for column_double, which reads it as 3.0; a REAL 3.0 still fails for
  // column_int64.
  if (found == wanted || (also_integer && found == ColumnType::Integer)) return {};
  return std::unexpected(
      SqlError(kCodeMismatch, "column " + std::to_string(index) + " (`" + column_name(index) +
                                  "`) holds " + std::string(column_type_name(found)) + ", not " +
                                  std::string(column_type_name(wanted))));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  // Without this check SQLite would convert silently: the TEXT 'abc' would read as 0.
  ORRVIK_TRY(expect_type(index, ColumnType::Integer));
  return sqlite3_column_int64(stmt_.get(), index);
}

Result<double> Statement::column_double(int index) const {
  ORRVIK_TRY(expect_type(index, ColumnType::Real, /*also_integer=*/true));
  return sqlite3_column_double(stmt_.get(), index);
}

Result<std::string> Statement::column_text(int index) const {
  ORRVIK_TRY(expect_type(index, ColumnType::Text));
  const auto* data = sqlite3_column_text(stmt_.get(), index);
  // Asked after the text pointer, so it is the byte length of that UTF-8 form. Using it rather
  // than a terminator keeps embedded zero bytes.
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  const std::span<const std::uint8_t> bytes(data, static_cast<std::size_t>(size));
  if (!is_valid_utf8(bytes)) {
    return std::unexpected(SqlError(kCodeMismatch, "column " + std::to_string(index) + " (`" +
                                                       column_name(index) +
                                                       "`) holds TEXT that is not UTF-8"));
  }
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

Result<std::span<const std::uint8_t>> Statement::column_blob_view(int index) const {
  ORRVIK_TRY(expect_type(index, ColumnType::Blob));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), index));
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  // SQLite returns a null pointer for a zero-length BLOB, which is a valid value and reads as an
  // empty span.
  if (data == nullptr || size <= 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(data, static_cast<std::size_t>(size));
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int index) const {
  const auto view = ORRVIK_TRY(column_blob_view(index));
  return std::vector<std::uint8_t>(view.begin(), view.end());
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  // A bad index skips this branch and reaches column_int64, whose own check reports kCodeRange, so
  // it is not mistaken for NULL.
  if (index >= 0 && index < sqlite3_column_count(stmt_.get()) &&
      column_type(index) == ColumnType::Null) {
    return std::optional<std::int64_t>();
  }
  return column_int64(index);
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::column_optional_blob(int index) const {
  if (index >= 0 && index < sqlite3_column_count(stmt_.get()) &&
      column_type(index) == ColumnType::Null) {
    return std::optional<std::vector<std::uint8_t>>();
  }
  return column_blob(index);
}

// ---------------------------------------------------------------------------
// Connection

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The error is copied out before the close, since a failed open usually still yields a handle
    // that holds the message and has to be released.
    SqlError err = error_of(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  // Calls now return extended codes: a UNIQUE violation gives 2067, whose low byte, 19, is
  // SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<Connection> Connection::open_in_memory() {
  return open(":memory:", open_flags::kReadWrite | open_flags::kCreate | open_flags::kNoMutex);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // The length is passed as an int. A larger size could turn negative, and SQLite would then read
  // up to a terminator that a string_view need not have.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SqlError(kCodeError, "statement text is too long"));
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_.get(), rc));
  }
  // Text holding only whitespace or comments compiles without error to a null statement, so it is
  // refused here.
  if (stmt == nullptr) return std::unexpected(SqlError(kCodeError, "statement text is empty"));
  return Statement(stmt);
}

// Each distinct text keeps its own entry, so varying values belong in parameters rather than in
// the text. Handles for the same text share one statement: taking or dropping one resets the
// other's rows, so use one at a time.
Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    Statement fresh = ORRVIK_TRY(prepare(sql));
    // Map nodes do not move when others are added, so pointers held by earlier handles stay valid.
    found = statements_.emplace(std::string(sql), std::move(fresh)).first;
  }
  // Reset keeps the old bindings; a parameter that is not bound again still has its value from the
  // previous use.
  found->second.reset();
  return CachedStatement(found->second);
}

Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  SqlError err(sqlite3_extended_errcode(db_.get()),
               message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc)));
  // The message was allocated by SQLite and has been copied into `err`; freeing null does nothing.
  sqlite3_free(message);
  return std::unexpected(std::move(err));
}

Result<void> Connection::busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_.get(), milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
  return {};
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_.get());
}

bool Connection::in_transaction() const {
  // BEGIN switches autocommit off, and COMMIT or ROLLBACK switches it on again, including a
  // rollback SQLite performs itself after some errors.
  return sqlite3_get_autocommit(db_.get()) == 0;
}

SqlError Connection::last_error() const {
  return error_of(db_.get(), SQLITE_ERROR);
}

// ---------------------------------------------------------------------------
// Transaction

Result<Transaction> Transaction::begin(Connection& conn) {
  // DEFERRED takes no lock yet, so a busy error can first appear at a later read or write.
  ORRVIK_TRY(conn.execute_batch("BEGIN DEFERRED"));
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(other.open_) {
  // The moved-from guard must not roll back a transaction that now belongs to the new one.
  other.open_ = false;
}

Transaction::~Transaction() {
  // A failed COMMIT may already have ended the transaction; only roll back an open one.
  if (open_ && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

Result<void> Transaction::commit() {
  // A failure returns here with `open_` still true, so after a busy COMMIT, for example, the
  // destructor rolls back.
  ORRVIK_TRY(conn_->execute_batch("COMMIT"));
  open_ = false;
  return {};
}

Result<void> Transaction::rollback() {
  open_ = false;
  // SQLite may already have ended the transaction after an error; a ROLLBACK would then fail, so
  // this counts as success.
  if (!conn_->in_transaction()) return {};
  return conn_->execute_batch("ROLLBACK");
}

}  // namespace orrvik_core::sqlite
