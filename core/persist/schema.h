// The world database's schema and connection set-up: the pragmas every world
// connection runs, the one batch of CREATE statements, and the passive checkpoint.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "core/base/sqlite.h"

namespace orrvik_core::persist::schema {

/// The flags of every connection to a world file: read-write, create, URI names
/// allowed, no SQLite mutex (one thread uses a connection at a time).
inline constexpr int kOpenFlags = sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate |
                                  sqlite::open_flags::kUri | sqlite::open_flags::kNoMutex;

/// How long a statement waits for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;

/// Every table and index of a world, in creation order. Each statement is
/// "IF NOT EXISTS": the schema only grows, and an older world gains what it lacks.
extern const std::string_view kSchemaBatch;

/// The tables `kSchemaBatch` creates.
inline constexpr std::array<std::string_view, 14> kWorldTables = {
    "meta",        "id_map",   "chunks",      "chunk_summaries", "chunk_fluid",
    "fluid_ids",   "players",  "player_keys", "player_names",    "entities",
    "mod_storage", "mod_maps", "mod_plans",   "containers"};

/// True when the database holds tables and none of them is a world's: another program's
/// file, which must not gain the world's tables. Touches nothing. Errors: SQLite's (also
/// "file is not a database" for a file that is not SQLite's).
sqlite::Result<bool> holds_only_foreign_tables(sqlite::Connection& conn);

/// Opens the world file with `kOpenFlags`. The path is made absolute first, so a
/// relative name that begins with "file:" is never read as a URI. A missing file is
/// created empty. Errors: SQLite's open error (or kCodeError when the working
/// directory cannot be read to resolve a relative path).
[[nodiscard]] sqlite::Result<sqlite::Connection> open_connection(const std::filesystem::path& path);

/// Write-ahead logging, synchronous NORMAL, foreign keys on, busy timeout 5000 ms, in
/// that order. Errors: the first pragma's SQLite error (also "no rows" when the
/// journal-mode query returns none).
[[nodiscard]] sqlite::Result<void> apply_pragmas(sqlite::Connection& conn);

/// Runs `kSchemaBatch`. Errors: the first failing statement's SQLite error.
[[nodiscard]] sqlite::Result<void> create_tables(sqlite::Connection& conn);

/// "PRAGMA wal_checkpoint(PASSIVE)": copies what it can from the log into the database
/// without waiting for other connections. Errors: SQLite's, or "no rows" when the
/// query returns none.
[[nodiscard]] sqlite::Result<void> checkpoint_passive(sqlite::Connection& conn);

}  // namespace orrvik_core::persist::schema
