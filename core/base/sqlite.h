// A small owning layer over the SQLite C API: connection, prepared statement with
// numbered parameters, transaction guard, and an error that keeps SQLite's message.
// sqlite3.h stays in sqlite.cpp; the handles are forward-declared here.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orrvik_core::sqlite {

/// Result codes this layer reports itself (values equal SQLite's own).
inline constexpr int kCodeError = 1;      // SQLITE_ERROR: generic failure
inline constexpr int kCodeMismatch = 20;  // SQLITE_MISMATCH: a column of an unexpected type
inline constexpr int kCodeRange = 25;     // SQLITE_RANGE: parameter or column index out of range
inline constexpr int kCodeDone = 101;     // SQLITE_DONE: a query that had to return a row did not

/// A failure of SQLite, or of this layer's checks on what SQLite returned.
class SqlError : public Error {
 public:
  SqlError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  /// SQLite's message for the failure (for example "no such table: meta").
  std::string message() const override { return text_; }
  /// SQLite's extended result code (or one of the kCode* values above).
  int code() const { return code_; }
  /// The primary result code (the low byte of the extended code).
  int primary_code() const { return code_ & 0xff; }

 private:
  int code_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, SqlError>;

/// Flags of `Connection::open` (the values of SQLite's SQLITE_OPEN_* flags).
namespace open_flags {
inline constexpr int kReadOnly = 0x00000001;
inline constexpr int kReadWrite = 0x00000002;
inline constexpr int kCreate = 0x00000004;
inline constexpr int kUri = 0x00000040;
inline constexpr int kNoMutex = 0x00008000;
}  // namespace open_flags

/// The storage class of a column value in the current row.
enum class ColumnType { Integer, Real, Text, Blob, Null };

/// The name SQLite gives a storage class ("INTEGER", "REAL", "TEXT", "BLOB", "NULL").
std::string_view column_type_name(ColumnType type);

/// Finalizes a statement handle (the deleter of `Statement`'s handle).
struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const;
};
/// Closes a connection handle, deferred while statements live (the deleter of `Connection`'s).
struct CloseConnection {
  void operator()(sqlite3* db) const;
};

/// A prepared statement. Parameters are numbered from 1 (?1, ?2, ...), columns from 0.
/// It must be dropped before the connection that prepared it.
class Statement {
 public:
  /// Binders. Each returns SQLite's error for a bad index or a failed bind;
  /// `bind_text` also kCodeMismatch for text that is not UTF-8.
  [[nodiscard]] Result<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind_double(int index, double value);
  [[nodiscard]] Result<void> bind_text(int index, std::string_view value);
  [[nodiscard]] Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
  [[nodiscard]] Result<void> bind_null(int index);
  /// Binds the blob, or NULL when absent.
  [[nodiscard]] Result<void> bind_optional_blob(
      int index, const std::optional<std::vector<std::uint8_t>>& value);
  /// Binds the integer, or NULL when absent.
  [[nodiscard]] Result<void> bind_optional_int64(int index, std::optional<std::int64_t> value);

  /// Binds `values` to ?1, ?2, ... in order, each by its type: integers as INTEGER,
  /// floating point as REAL, texts as TEXT, byte spans and vectors as BLOB, `std::nullopt`
  /// or an empty optional as NULL. Errors: the first failing binder's.
  template <class... Values>
  [[nodiscard]] Result<void> bind_all(const Values&... values) {
    int index = 0;
    Result<void> result;
    (void)((result = bind_value(++index, values), result.has_value()) && ...);
    return result;
  }

  /// Advances: true when a row is ready, false when the statement has finished.
  /// Errors: SQLite's error of the step (constraint, busy, ...).
  [[nodiscard]] Result<bool> step();
  /// Steps until the statement finishes and returns the rows it changed
  /// (`sqlite3_changes`). Errors: as `step`.
  [[nodiscard]] Result<std::int64_t> execute();
  /// Steps once and requires a row. Errors: as `step`; kCodeDone "query returned no rows".
  [[nodiscard]] Result<void> step_row();
  /// Makes the statement ready to run again; bindings are kept. Errors: none of its own
  /// (SQLite reports the previous step's error, which `step` already returned).
  void reset();

  /// The type of column `index` of the current row.
  ColumnType column_type(int index) const;
  /// The declared name of column `index` in the result.
  std::string column_name(int index) const;
  /// Readers of the current row. Each fails with kCodeMismatch when the value's
  /// storage class is not the one read (NULL included): an INTEGER for `column_int64`,
  /// an INTEGER or REAL for `column_double`, a TEXT for `column_text` (which must be
  /// UTF-8), a BLOB for `column_blob`; kCodeRange for a column that does not exist.
  [[nodiscard]] Result<std::int64_t> column_int64(int index) const;
  [[nodiscard]] Result<double> column_double(int index) const;
  [[nodiscard]] Result<std::string> column_text(int index) const;
  [[nodiscard]] Result<std::vector<std::uint8_t>> column_blob(int index) const;
  /// The blob without copying; valid until the next step, reset or drop.
  [[nodiscard]] Result<std::span<const std::uint8_t>> column_blob_view(int index) const;
  /// As the readers above, but NULL reads as none.
  [[nodiscard]] Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
  [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> column_optional_blob(
      int index) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

  template <std::integral T>
  [[nodiscard]] Result<void> bind_value(int index, T value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <std::floating_point T>
  [[nodiscard]] Result<void> bind_value(int index, T value) {
    return bind_double(index, static_cast<double>(value));
  }
  [[nodiscard]] Result<void> bind_value(int index, std::string_view value) {
    return bind_text(index, value);
  }
  [[nodiscard]] Result<void> bind_value(int index, const std::string& value) {
    return bind_text(index, value);
  }
  [[nodiscard]] Result<void> bind_value(int index, const char* value) {
    return bind_text(index, value);
  }
  [[nodiscard]] Result<void> bind_value(int index, std::span<const std::uint8_t> value) {
    return bind_blob(index, value);
  }
  [[nodiscard]] Result<void> bind_value(int index, const std::vector<std::uint8_t>& value) {
    return bind_blob(index, value);
  }
  template <std::size_t N>
  [[nodiscard]] Result<void> bind_value(int index, const std::array<std::uint8_t, N>& value) {
    return bind_blob(index, value);
  }
  [[nodiscard]] Result<void> bind_value(int index, std::nullopt_t) { return bind_null(index); }
  template <class T>
  [[nodiscard]] Result<void> bind_value(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind_value(index, *value);
  }

  [[nodiscard]] SqlError last_error() const;
  [[nodiscard]] Result<void> check_bind(int rc) const;
  [[nodiscard]] Result<void> expect_type(int index, ColumnType wanted,
                                         bool also_integer = false) const;

  std::unique_ptr<sqlite3_stmt, FinalizeStatement> stmt_;
};

/// A statement from a connection's cache, reset when the handle is dropped: a cached query
/// left mid-result would keep its read open, and a passive checkpoint on the connection
/// then fails with SQLite's "locked". It must be dropped before the connection.
class CachedStatement {
 public:
  explicit CachedStatement(Statement& statement) : statement_(&statement) {}
  CachedStatement(CachedStatement&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement() {
    if (statement_ != nullptr) statement_->reset();
  }

  Statement* operator->() const { return statement_; }
  Statement& operator*() const { return *statement_; }
  /// Two handles are equal when they name the same cached statement.
  bool operator==(const CachedStatement& other) const { return statement_ == other.statement_; }

 private:
  Statement* statement_;  // owned by the connection's cache
};

/// One connection to a database file, owned exclusively. Opened without SQLite's
/// internal mutex when asked (kNoMutex): such a connection must be used by one thread
/// at a time; it may move between threads.
class Connection {
 public:
  /// Opens `path` with `flags` (open_flags). A failure closes what SQLite allocated
  /// and returns its error.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, int flags);
  /// A private in-memory database (for tests and scratch work).
  [[nodiscard]] static Result<Connection> open_in_memory();

  /// Compiles one statement. Errors: SQLite's error (syntax, no such table, ...).
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  /// The statement for `sql` from the connection's cache, compiled on first use and kept
  /// until the connection closes; it comes back reset, ready for new bindings, and is
  /// reset again when the handle is dropped. The statement stays valid while the
  /// connection lives (moves included). Errors: as `prepare`.
  [[nodiscard]] Result<CachedStatement> prepare_cached(std::string_view sql);
  /// Runs every statement of `sql` in turn, discarding any rows. Errors: the first
  /// statement's failure; statements before it have run.
  [[nodiscard]] Result<void> execute_batch(std::string_view sql);
  /// Sets how long a statement waits for another connection's lock. Errors: SQLite's.
  [[nodiscard]] Result<void> busy_timeout(int milliseconds);

  /// Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  /// True while a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  /// The current error of the connection as a `SqlError`.
  [[nodiscard]] SqlError last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // Declared first so that it is destroyed last, after the cached statements.
  std::unique_ptr<sqlite3, CloseConnection> db_;
  std::map<std::string, Statement, std::less<>> statements_;  // the statement cache, by text
};

/// A transaction opened with "BEGIN DEFERRED". Dropping it without `commit` runs
/// "ROLLBACK". It borrows the connection, which must outlive it.
class Transaction {
 public:
  /// Runs "BEGIN DEFERRED". Errors: SQLite's (for example, a transaction already open).
  [[nodiscard]] static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  /// Runs "COMMIT". On failure the transaction is rolled back when dropped.
  [[nodiscard]] Result<void> commit();
  /// Runs "ROLLBACK" now. Errors: SQLite's.
  [[nodiscard]] Result<void> rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;  // borrowed
  bool open_ = true;  // false once committed or rolled back
};

}  // namespace orrvik_core::sqlite
