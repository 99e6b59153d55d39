#include "core/persist/schema.h"

#include <algorithm>
#include <system_error>

namespace orrvik_core::persist::schema {

// IF NOT EXISTS looks at the name alone, so a column added to a statement here does not reach a
// world that already has that table. A new table must also go into kWorldTables, or
// holds_only_foreign_tables will not count it as a world's.
const std::string_view kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value BLOB
);
CREATE TABLE IF NOT EXISTS id_map (
    string_id TEXT PRIMARY KEY,
    numeric_id INTEGER UNIQUE NOT NULL
);
CREATE TABLE IF NOT EXISTS chunks (
    domain TEXT NOT NULL DEFAULT 'overworld',
    x INT NOT NULL,
    y INT NOT NULL,
    z INT NOT NULL,
    version INT NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (domain, x, y, z)
);
CREATE TABLE IF NOT EXISTS chunk_summaries (
    domain TEXT NOT NULL DEFAULT 'overworld',
    level INT NOT NULL,
    x INT NOT NULL,
    y INT NOT NULL,
    z INT NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (domain, level, x, y, z)
);
CREATE TABLE IF NOT EXISTS chunk_fluid (
    domain TEXT NOT NULL DEFAULT 'overworld',
    x INT NOT NULL,
    y INT NOT NULL,
    z INT NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (domain, x, y, z)
);
CREATE TABLE IF NOT EXISTS fluid_ids (
    string_id TEXT PRIMARY KEY,
    numeric_id INTEGER UNIQUE NOT NULL
);
CREATE TABLE IF NOT EXISTS players (
    uuid TEXT PRIMARY KEY,
    version INT NOT NULL,
    data BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS player_keys (
    uuid TEXT NOT NULL,
    pubkey BLOB NOT NULL,
    next_key_hash BLOB,
    added_at INT NOT NULL,
    added_by_pubkey BLOB,
    revoked_at INT,
    PRIMARY KEY (uuid, pubkey)
);
CREATE TABLE IF NOT EXISTS player_names (
    server_name TEXT PRIMARY KEY,
    uuid TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS entities (
    id INTEGER PRIMARY KEY,
    domain TEXT NOT NULL DEFAULT 'overworld',
    chunk_x INT NOT NULL,
    chunk_y INT NOT NULL,
    chunk_z INT NOT NULL,
    version INT NOT NULL,
    data BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS mod_storage (
    mod_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value BLOB NOT NULL,
    PRIMARY KEY (mod_id, key)
);
CREATE TABLE IF NOT EXISTS mod_maps (
    mod_id TEXT NOT NULL,
    name TEXT NOT NULL,
    side INTEGER NOT NULL,
    scale INTEGER NOT NULL,
    origin_x INTEGER NOT NULL,
    origin_z INTEGER NOT NULL,
    samples BLOB NOT NULL,
    PRIMARY KEY (mod_id, name)
);
CREATE TABLE IF NOT EXISTS mod_plans (
    mod_id TEXT NOT NULL,
    name TEXT NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (mod_id, name)
);
CREATE TABLE IF NOT EXISTS containers (
    name TEXT PRIMARY KEY,
    version INT NOT NULL,
    data BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS entities_by_chunk
    ON entities (domain, chunk_x, chunk_y, chunk_z);
CREATE INDEX IF NOT EXISTS chunk_summaries_by_pos
    ON chunk_summaries (domain, x, y, z);
CREATE INDEX IF NOT EXISTS player_keys_by_uuid
    ON player_keys (uuid);
)sql";

sqlite::Result<sqlite::Connection> open_connection(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // The error_code overload reports the failure here instead of throwing, so it leaves as an
  // ordinary SqlError.
  if (ec) {
    return std::unexpected(sqlite::SqlError(
        sqlite::kCodeError, "could not resolve the world file's path: " + ec.message()));
  }
  return sqlite::Connection::open(absolute, kOpenFlags);
}

sqlite::Result<void> apply_pragmas(sqlite::Connection& conn) {
  auto journal = ORRVIK_TRY(conn.prepare("PRAGMA journal_mode = WAL"));
  ORRVIK_TRY(journal.step_row());
  ORRVIK_TRY(conn.execute_batch("PRAGMA synchronous = NORMAL"));
  // Unlike the journal mode, which the file remembers, this setting belongs to the connection and
  // must be made on each new one.
  ORRVIK_TRY(conn.execute_batch("PRAGMA foreign_keys = ON"));
  return conn.busy_timeout(kBusyTimeoutMs);
}

// An empty database gives false, so a file just created can become a world. A single world table
// name decides for false: `notes` alone gives true, `notes` with `meta` gives false. The
// underscore is escaped because LIKE would otherwise match any character there.
sqlite::Result<bool> holds_only_foreign_tables(sqlite::Connection& conn) {
  // SQLite's own tables (sqlite_sequence, sqlite_stat1) say nothing about the owner.
  auto tables = ORRVIK_TRY(conn.prepare(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\'"));
  bool any = false;
  while (ORRVIK_TRY(tables.step())) {
    const std::string name = ORRVIK_TRY(tables.column_text(0));
    if (std::ranges::find(kWorldTables, name) != kWorldTables.end()) return false;
    any = true;
  }
  return any;
}

sqlite::Result<void> create_tables(sqlite::Connection& conn) {
  return conn.execute_batch(kSchemaBatch);
}

sqlite::Result<void> checkpoint_passive(sqlite::Connection& conn) {
  auto checkpoint = ORRVIK_TRY(conn.prepare("PRAGMA wal_checkpoint(PASSIVE)"));
  return checkpoint.step_row();
}

}  // namespace orrvik_core::persist::schema
