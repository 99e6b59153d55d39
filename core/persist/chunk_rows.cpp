// The per-chunk rows: fluid layers in `chunk_fluid`, level-of-detail summaries in
// `chunk_summaries`, and the removal of a domain's rows. Every statement names the
// domain as ?1 and the chunk's x, y, z as integers.
#include <limits>

#include "core/fluid/codec.h"
#include "core/persist/world_db.h"

namespace orrvik_core::persist {

namespace {

constexpr std::string_view kSelectChunk =
    "SELECT data FROM chunks WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
// A first save inserts and a later one replaces version and data in the same row. SQLite accepts
// this conflict target only with a unique index or primary key on these four columns.
constexpr std::string_view kUpsertChunk =
    "INSERT INTO chunks (domain, x, y, z, version, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "             ON CONFLICT(domain, x, y, z) DO UPDATE SET version = excluded.version, "
    "data = excluded.data";
constexpr std::string_view kSelectFluid =
    "SELECT data FROM chunk_fluid WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
constexpr std::string_view kDeleteFluid =
    "DELETE FROM chunk_fluid WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
constexpr std::string_view kUpsertFluid =
    "INSERT INTO chunk_fluid (domain, x, y, z, data) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(domain, x, y, z) DO UPDATE SET data = excluded.data";
// Names no level, so it removes a chunk's summaries of every level.
constexpr std::string_view kDeleteSummaries =
    "DELETE FROM chunk_summaries WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
// The level takes ?2 here, which moves the position to ?3 to ?5.
constexpr std::string_view kSelectSummary =
    "SELECT data FROM chunk_summaries\n"
    "                 WHERE domain = ?1 AND level = ?2 AND x = ?3 AND y = ?4 AND z = ?5";
constexpr std::string_view kCountSummaries =
    "SELECT COUNT(*) FROM chunk_summaries\n"
    "                 WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
constexpr std::string_view kUpsertSummary =
    "INSERT INTO chunk_summaries (domain, level, x, y, z, data)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "                 ON CONFLICT(domain, level, x, y, z) DO UPDATE SET data = excluded.data";
/// The tables `remove_domain` clears, in order.
constexpr std::string_view kDomainTables[] = {"chunks", "chunk_fluid", "entities",
                                              "chunk_summaries"};

/// Binds the domain as ?1 and x, y, z as ?(first), ?(first + 1), ?(first + 2).
sqlite::Result<void> bind_chunk(sqlite::Statement& st, std::string_view domain, const ChunkPos& pos,
                                int first = 2) {
  // SQLite numbers parameters from 1. With `first` = 3 the position fills ?3 to ?5, and ?2 is left
  // for the caller to bind the level.
  ORRVIK_TRY(st.bind_text(1, domain));
  ORRVIK_TRY(st.bind_int64(first, pos.x));
  ORRVIK_TRY(st.bind_int64(first + 1, pos.y));
  return st.bind_int64(first + 2, pos.z);
}

sqlite::Result<std::int64_t> count_summaries(sqlite::Connection& conn, std::string_view domain,
                                             const ChunkPos& pos) {
  auto count = ORRVIK_TRY(conn.prepare(kCountSummaries));
  ORRVIK_TRY(bind_chunk(count, domain, pos));
  // COUNT(*) yields one row even when nothing matches, so a row is demanded here rather than
  // treated as optional.
  ORRVIK_TRY(count.step_row());
  return count.column_int64(0);
}

}  // namespace

// `sql` must take the domain and position as ?1 to ?4 and return the blob as its first column. A
// missing row is an ordinary none; errors are kept for the database itself.
sqlite::Result<std::optional<std::vector<std::uint8_t>>> WorldDb::select_chunk_blob(
    std::string_view sql, std::string_view domain, const ChunkPos& pos) {
  auto select = ORRVIK_TRY(conn_.prepare(sql));
  ORRVIK_TRY(bind_chunk(select, domain, pos));
  if (!ORRVIK_TRY(select.step())) return std::nullopt;
  return ORRVIK_TRY(select.column_blob(0));
}

WorldResult<std::optional<Chunk>> WorldDb::load_chunk_in(std::string_view domain,
                                                         const ChunkPos& pos) {
  const auto blob = ORRVIK_TRY(select_chunk_blob(kSelectChunk, domain, pos));
  if (!blob) return std::nullopt;
  // The blob names its dictionary by id, so all of them are passed, not just the one used for
  // writing.
  auto chunk = codec::decode_chunk(pos, *blob, materials_, dictionaries_);
  if (!chunk) {
    return std::unexpected(WorldError(world_error::Chunk{pos, std::string(domain)},
                                      make_source(std::move(chunk).error())));
  }
  return std::move(*chunk);
}

// Although const, this can add to `frames_`: `encode_chunk` looks there for a blob of the same
// payload and dictionary, and keeps a newly compressed one.
WorldResult<std::vector<std::uint8_t>> WorldDb::encode(std::string_view domain, const ChunkPos& pos,
                                                       const Chunk& chunk) const {
  // New blobs are compressed with the first dictionary, or with none when the world has no
  // dictionaries.
  auto blob = codec::encode_chunk(
      chunk, materials_, dictionaries_.empty() ? nullptr : &dictionaries_.front(), frames_);
  if (!blob) {
    return std::unexpected(WorldError(world_error::Chunk{pos, std::string(domain)},
                                      make_source(std::move(blob).error())));
  }
  return std::move(*blob);
}

// Writes blobs that are already encoded, all in one transaction, and deletes the summaries of each
// chunk along with its save.
WorldResult<void> WorldDb::save_chunk_blobs(std::string_view domain,
                                            std::span<const ChunkBlob> chunks) {
  auto tx = ORRVIK_TRY(sqlite::Transaction::begin(conn_));
  std::int64_t forgotten = 0;
  {
    // Cached: the resident world's saves run these every few ticks.
    auto upsert = ORRVIK_TRY(conn_.prepare_cached(kUpsertChunk));
    auto forget = ORRVIK_TRY(conn_.prepare_cached(kDeleteSummaries));
    for (const auto& [pos, blob] : chunks) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so each round
      // resets first.
      upsert->reset();
      ORRVIK_TRY(bind_chunk(*upsert, domain, pos));
      // The column states the current format for each row, so the blobs must have been encoded in
      // that format.
      ORRVIK_TRY(upsert->bind_int64(5, codec::kFormatVersion));
      ORRVIK_TRY(upsert->bind_blob(6, blob));
      ORRVIK_TRY(upsert->execute());
      forget->reset();
      ORRVIK_TRY(bind_chunk(*forget, domain, pos));
      forgotten += ORRVIK_TRY(forget->execute());
    }
  }
  ORRVIK_TRY(tx.commit());
  // Reported only after the commit, so a save that rolls back leaves the summary count alone.
  // Chunks that lost 2, 0 and 4 rows give -6.
  add_summary_rows(-forgotten);
  return {};
}

WorldResult<std::optional<fluid::layer::FluidLayer>> WorldDb::load_chunk_fluid_in(
    std::string_view domain, const ChunkPos& pos) {
  const auto bytes = ORRVIK_TRY(select_chunk_blob(kSelectFluid, domain, pos));
  // No row is also how a dry chunk is stored, so none does not tell a dry chunk from one never
  // saved.
  if (!bytes) return std::nullopt;
  auto decoded = fluid::codec::decode(*bytes);
  if (!decoded) {
    return std::unexpected(WorldError(world_error::Fluid{pos, std::string(domain)},
                                      make_source(std::move(decoded).error())));
  }
  // Stored layers hold world fluid ids. Without a translation the identity table is used.
  const auto& table =
      translation_ ? translation_->to_runtime : FluidTranslation::identity().to_runtime;
  auto runtime = translate_fluid_layer(*decoded, table, kWorldDirection);
  if (!runtime) {
    // The bytes decoded, but an id in them could not be translated, hence a different error from
    // the one above.
    return std::unexpected(
        WorldError(world_error::FluidId{pos}, make_source(std::move(runtime).error())));
  }
  return std::move(*runtime);
}

WorldResult<void> WorldDb::save_chunk_fluid_in(std::string_view domain, const ChunkPos& pos,
                                               const fluid::layer::FluidLayer& layer) {
  // Comes before the dry test, so both the delete and the upsert path drop the chunk's summaries.
  ORRVIK_TRY(forget_summaries(domain, pos));
  // Cached: every chunk the generators hand over is saved through here.
  if (layer.is_dry()) {
    // A dry layer is kept as the absence of a row, so a row from an earlier wet save has to go.
    auto remove = ORRVIK_TRY(conn_.prepare_cached(kDeleteFluid));
    ORRVIK_TRY(bind_chunk(*remove, domain, pos));
    ORRVIK_TRY(remove->execute());
    return {};
  }
  // The reverse of the translation on load: runtime ids become world ids before anything is
  // encoded.
  const auto world = ORRVIK_TRY(to_world_ids(pos, layer));
  auto upsert = ORRVIK_TRY(conn_.prepare_cached(kUpsertFluid));
  ORRVIK_TRY(bind_chunk(*upsert, domain, pos));
  ORRVIK_TRY(upsert->bind_blob(5, fluid::codec::encode(world)));
  ORRVIK_TRY(upsert->execute());
  return {};
}

WorldResult<std::size_t> WorldDb::save_chunk_fluid_batch_in(std::string_view domain,
                                                            std::span<const ChunkFluid> chunks) {
  // Nothing to write, so no transaction is opened.
  if (chunks.empty()) return 0;
  // Encode first, so that the transaction holds only the writes.
  std::vector<std::optional<std::vector<std::uint8_t>>> encoded;  // none: a dry chunk
  encoded.reserve(chunks.size());
  for (const ChunkFluid& chunk : chunks) {
    if (chunk.layer.is_dry()) {
      // The empty entry keeps `encoded` in step with `chunks`, which the write loop reads by the
      // same index.
      encoded.emplace_back();
      continue;
    }
    // An id that cannot be translated returns from here, before the transaction begins, so none of
    // the batch is written.
    encoded.emplace_back(fluid::codec::encode(ORRVIK_TRY(to_world_ids(chunk.pos, chunk.layer))));
  }
  auto tx = ORRVIK_TRY(sqlite::Transaction::begin(conn_));
  sqlite::CachedStatement forget = ORRVIK_TRY(conn_.prepare_cached(kDeleteSummaries));
  sqlite::CachedStatement upsert = ORRVIK_TRY(conn_.prepare_cached(kUpsertFluid));
  sqlite::CachedStatement remove = ORRVIK_TRY(conn_.prepare_cached(kDeleteFluid));
  std::int64_t summaries = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkPos& pos = chunks[i].pos;
    forget->reset();
    ORRVIK_TRY(bind_chunk(*forget, domain, pos));
    summaries += ORRVIK_TRY(forget->execute());
    // Wet, dry, wet runs upsert, remove, upsert. Both statements take domain and position as ?1 to
    // ?4; only the upsert has a ?5 for the blob. Should a position occur twice, the later entry
    // decides.
    sqlite::Statement& write = encoded[i] ? *upsert : *remove;
    write.reset();
    ORRVIK_TRY(bind_chunk(write, domain, pos));
    if (encoded[i]) ORRVIK_TRY(write.bind_blob(5, *encoded[i]));
    ORRVIK_TRY(write.execute());
  }
  // A failure above returns early and the guard rolls the domain back.
  ORRVIK_TRY(tx.commit());
  add_summary_rows(-summaries);
  // Counts the chunks handed in, dry ones included, not the rows that changed.
  return chunks.size();
}

WorldResult<std::optional<std::vector<std::uint8_t>>> WorldDb::load_summary(std::string_view domain,
                                                                            std::uint8_t level,
                                                                            const ChunkPos& pos) {
  auto select = ORRVIK_TRY(conn_.prepare(kSelectSummary));
  // Position from ?3 on, because the level is bound as ?2 just below.
  ORRVIK_TRY(bind_chunk(select, domain, pos, 3));
  ORRVIK_TRY(select.bind_int64(2, level));
  if (!ORRVIK_TRY(select.step())) return std::nullopt;
  return ORRVIK_TRY(select.column_blob(0));
}

// Adds or replaces the given levels; rows of other levels stay as they are.
WorldResult<void> WorldDb::save_summaries(std::string_view domain, const ChunkPos& pos,
                                          std::span<const SummaryRow> summaries) {
  auto tx = ORRVIK_TRY(sqlite::Transaction::begin(conn_));
  // An upsert does not tell an insert from a replacement, so rows are counted before and after.
  // With levels 1 and 2 stored, saving 2 and 3 gives 2, then 3, and the count grows by 1.
  const std::int64_t before = ORRVIK_TRY(count_summaries(conn_, domain, pos));
  {
    auto upsert = ORRVIK_TRY(conn_.prepare(kUpsertSummary));
    for (const auto& [level, bytes] : summaries) {
      upsert.reset();
      ORRVIK_TRY(bind_chunk(upsert, domain, pos, 3));
      ORRVIK_TRY(upsert.bind_int64(2, level));
      ORRVIK_TRY(upsert.bind_blob(6, bytes));
      ORRVIK_TRY(upsert.execute());
    }
  }
  // Taken before the commit, so it sees this transaction's own writes and no one else's.
  const std::int64_t after = ORRVIK_TRY(count_summaries(conn_, domain, pos));
  ORRVIK_TRY(tx.commit());
  if (after >= before) add_summary_rows(after - before);
  return {};
}

WorldResult<void> WorldDb::forget_summaries(std::string_view domain, const ChunkPos& pos) {
  auto remove = ORRVIK_TRY(conn_.prepare_cached(kDeleteSummaries));
  ORRVIK_TRY(bind_chunk(*remove, domain, pos));
  // The number of rows deleted, which is 0 for a chunk without summaries.
  const std::int64_t deleted = ORRVIK_TRY(remove->execute());
  add_summary_rows(-deleted);
  return {};
}

WorldResult<void> WorldDb::remove_domain(std::string_view domain) {
  // Refused before a transaction is opened, so the overworld's rows are never touched here.
  if (domain == domain::kOverworld) {
    return std::unexpected(WorldError(world_error::OverworldIsNotDestroyable{}));
  }
  // One transaction for all the tables: the domain leaves every one of them or none.
  auto tx = ORRVIK_TRY(sqlite::Transaction::begin(conn_));
  std::int64_t summaries = 0;
  for (const std::string_view table : kDomainTables) {
    auto remove =
        ORRVIK_TRY(conn_.prepare("DELETE FROM " + std::string(table) + " WHERE domain = ?1"));
    ORRVIK_TRY(remove.bind_text(1, domain));
    const std::int64_t deleted = ORRVIK_TRY(remove.execute());
    // The other tables' deletions are not tallied; this number goes to the summary count once the
    // commit has succeeded.
    if (table == "chunk_summaries") summaries = deleted;
  }
  ORRVIK_TRY(tx.commit());
  add_summary_rows(-summaries);
  return {};
}

}  // namespace orrvik_core::persist
