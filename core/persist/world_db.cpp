/*
 * Opens a world database, brings it up to date and keeps the state a WorldDb works with: the
 * connection, the material and fluid id tables and a running count of summary rows.
 * from_connection runs the checks and set-up in a fixed order and constructs the WorldDb only once
 * every step has succeeded. Fluids need one more call: reconcile_fluids fills the translation that
 * to_world_ids uses, and until then the identity translation serves. The world_error messages are
 * worded here as well.
 */
#include "core/persist/world_db.h"

#include <array>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/base/coord_text.h"
#include "core/base/little_endian.h"
#include "core/persist/schema.h"

namespace orrvik_core::persist {

namespace world_error {

std::string Chunk::message() const {
  return fmt::format("chunk at {} in domain `{}`", coord_text(pos), domain);
}

std::string Fluid::message() const {
  return fmt::format("fluid for chunk at {} in domain `{}`", coord_text(pos), domain);
}

std::string Entity::message() const {
  return fmt::format("entity in chunk {} in domain `{}`: {}", coord_text(pos), domain, reason);
}

// Names no domain, because to_world_ids has only the chunk position to give; what went wrong in
// the translation travels as the error's source.
std::string FluidId::message() const {
  return fmt::format("fluid for chunk at {}", coord_text(pos));
}

std::string ModStorage::message() const {
  return fmt::format("mod `{}` storage key `{}`: {}", mod_id, key, reason);
}

std::string Player::message() const {
  return fmt::format("player `{}`: {}", player, reason);
}

// Raised for a lower and a higher stored version alike, since from_connection tests for
// inequality; hence "different" and not "newer".
std::string SchemaVersion::message() const {
  return fmt::format(
      "world uses schema version {}, but this build understands {} \u2014 the world was created by "
      "a different engine version",
      found, expected);
}

std::string OverworldIsNotDestroyable::message() const {
  return "`overworld` cannot be destroyed: it is the domain every chunk written before domains "
         "existed belongs to, so deleting it means deleting the world";
}

std::string NoSuchLevel::message() const {
  return fmt::format("there is no LOD level {}; levels run 1..=5", level);
}

std::string NotAWorld::message() const {
  return fmt::format("`{}` is not an Orrvik world: it holds other tables", path);
}

std::string NoVoxels::message() const {
  return fmt::format("domain `{}` holds no voxels; it takes entities and nothing else", domain);
}

}  // namespace world_error

namespace {

constexpr std::string_view kSelectMeta = "SELECT value FROM meta WHERE key = ?1";
// The conflict clause relies on `key` being the primary key of `meta`; `excluded.value` is the
// value the insert tried to store.
constexpr std::string_view kUpsertMeta =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// A key with no row gives nullopt and an SQLite failure gives an error, so callers can tell "never
// written" from "could not be read".
sqlite::Result<std::optional<std::vector<std::uint8_t>>> read_meta(sqlite::Connection& conn,
                                                                   std::string_view key) {
  auto select = ORRVIK_TRY(conn.prepare(kSelectMeta));
  ORRVIK_TRY(select.bind_text(1, key));
  if (!ORRVIK_TRY(select.step())) return std::nullopt;
  return ORRVIK_TRY(select.column_blob(0));
}

sqlite::Result<void> write_meta(sqlite::Connection& conn, std::string_view key,
                                std::span<const std::uint8_t> value) {
  auto upsert = ORRVIK_TRY(conn.prepare(kUpsertMeta));
  ORRVIK_TRY(upsert.bind_all(key, value));
  ORRVIK_TRY(upsert.execute());
  return {};
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<std::filesystem::path, TextError> WorldDb::prepare_world_path(
    const std::filesystem::path& world_dir) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(world_dir, ec);
  // Skipped when the path could not be resolved, so `ec` still holds that first error for the
  // single check below. A directory that already exists is not an error.
  if (!ec) std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(TextError("could not create world directory: " + ec.message()));
  return dir / kWorldFileName;
}

// `conn` must already be open on `path`. The path is not opened here; it names the file in
// NotAWorld and later lets wal_bytes find the log.
WorldResult<WorldDb> WorldDb::from_connection(sqlite::Connection conn, std::filesystem::path path,
                                              material::Registry& registry) {
  // Before the pragmas: switching the journal to write-ahead logging already writes.
  if (ORRVIK_TRY(schema::holds_only_foreign_tables(conn))) {
    return std::unexpected(WorldError(world_error::NotAWorld{path.string()}));
  }
  ORRVIK_TRY(schema::apply_pragmas(conn));
  // Before any version check, so a world about to be refused still gains what it lacks.
  ORRVIK_TRY(schema::create_tables(conn));

  const auto stored_version = ORRVIK_TRY(read_meta_i64(conn, meta_key::kSchemaVersion));
  // No version is stored yet, as in a file just created, so the world takes this build's.
  if (!stored_version) {
    ORRVIK_TRY(write_meta_i64(conn, meta_key::kSchemaVersion, kSchemaVersion));
  } else if (*stored_version != kSchemaVersion) {
    return std::unexpected(WorldError(world_error::SchemaVersion{*stored_version, kSchemaVersion}));
  }

  // Written after the version check, so a refused world keeps the engine version it had.
  ORRVIK_TRY(write_meta(conn, meta_key::kEngineVersion, bytes_of(kEngineVersion)));

  const auto rule = ORRVIK_TRY(read_meta_i64(conn, meta_key::kSummaryRule));
  // An empty optional also compares unequal, so a world with no stored rule has its summaries
  // dropped too.
  if (rule != kSummaryRule) {
    // Summaries are derived data: drop those made under another rule; they are made
    // again as they are needed.
    ORRVIK_TRY(conn.execute_batch("DELETE FROM chunk_summaries"));
    // The rule is stored after the delete: if the delete fails, the old rule stays and the next
    // open tries again.
    ORRVIK_TRY(write_meta_i64(conn, meta_key::kSummaryRule, kSummaryRule));
  }

  // Loading reads the database, so it has to follow create_tables. Materials are reconciled at
  // once because their registry is at hand; fluids are only loaded here and wait for
  // reconcile_fluids.
  IdTable id_table = ORRVIK_TRY(IdTable::load(conn));
  MaterialMap materials = ORRVIK_TRY(id_table.reconcile(conn, registry));

  FluidIdTable fluid_table = ORRVIK_TRY(FluidIdTable::load(conn));

  // Counted after the possible delete above, so dropped summaries are not included. From here on
  // add_summary_rows adjusts the figure.
  std::int64_t rows = 0;
  {
    // The enclosing braces end this statement's life before the connection is moved into the
    // WorldDb.
    auto count = ORRVIK_TRY(conn.prepare("SELECT COUNT(*) FROM chunk_summaries"));
    ORRVIK_TRY(count.step_row());
    rows = ORRVIK_TRY(count.column_int64(0));
  }

  return WorldDb(std::move(path), std::move(conn), std::move(materials), std::move(id_table),
                 std::move(fluid_table), rows < 0 ? 0 : static_cast<std::uint64_t>(rows));
}

WorldDb::WorldDb(std::filesystem::path path, sqlite::Connection conn, MaterialMap materials,
                 IdTable id_table, FluidIdTable fluid_table, std::uint64_t summary_rows)
    : path_(std::move(path)),
      conn_(std::move(conn)),
      materials_(std::move(materials)),
      id_table_(std::move(id_table)),
      fluid_table_(std::move(fluid_table)),
      summary_rows_(summary_rows) {}

WorldResult<std::optional<std::vector<std::uint8_t>>> WorldDb::meta(std::string_view key) {
  // Unwrapping and returning again turns the SqlError of read_meta into this function's
  // WorldError.
  return ORRVIK_TRY(read_meta(conn_, key));
}

WorldResult<void> WorldDb::set_meta(std::string_view key, std::span<const std::uint8_t> value) {
  ORRVIK_TRY(write_meta(conn_, key, value));
  return {};
}

// Takes the connection as a parameter because from_connection needs it before a WorldDb exists. A
// stored value that is not exactly 8 bytes long reads as absent, not as an error.
sqlite::Result<std::optional<std::int64_t>> WorldDb::read_meta_i64(sqlite::Connection& conn,
                                                                   std::string_view key) {
  const auto value = ORRVIK_TRY(read_meta(conn, key));
  if (!value || value->size() != 8) return std::nullopt;
  return static_cast<std::int64_t>(load_le<std::uint64_t>(*value));
}

sqlite::Result<void> WorldDb::write_meta_i64(sqlite::Connection& conn, std::string_view key,
                                             std::int64_t value) {
  // The cast to unsigned keeps the bit pattern, so negative values survive the round trip: -1 is
  // stored as eight 0xFF bytes and read back as -1.
  return write_meta(conn, key, le_bytes(static_cast<std::uint64_t>(value)));
}

std::optional<std::uint64_t> WorldDb::wal_bytes() const {
  std::filesystem::path wal = path_;
  // SQLite names the log by adding "-wal" to the database's file name, so the suffix is appended
  // with +=; the / operator would make it a separate path component.
  wal += "-wal";
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(wal, ec);  // follows links
  // A log that does not exist gives nullopt, while an existing empty one gives 0.
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

WorldResult<void> WorldDb::reconcile_fluids(fluid::Fluids& fluids) {
  // On an error the assignment is not reached, so translation_ keeps its earlier value.
  translation_ = ORRVIK_TRY(fluid_table_.reconcile(conn_, fluids));
  return {};
}

WorldResult<fluid::layer::FluidLayer> WorldDb::to_world_ids(
    const ChunkPos& pos, const fluid::layer::FluidLayer& layer) const {
  const auto& table = translation_ ? translation_->to_world : FluidTranslation::identity().to_world;
  auto translated = translate_fluid_layer(layer, table, kSessionDirection);
  if (!translated) {
    return std::unexpected(
        WorldError(world_error::FluidId{pos}, make_source(std::move(translated).error())));
  }
  return std::move(*translated);
}

// Stops at the ends of the range instead of wrapping. With 3 rows counted, a delta of 2 gives 5
// and a delta of -5 gives 0.
void WorldDb::add_summary_rows(std::int64_t delta) {
  if (delta >= 0) {
    const auto add = static_cast<std::uint64_t>(delta);
    // Compares with the room left, because the sum itself could already have wrapped.
    summary_rows_ = add > std::numeric_limits<std::uint64_t>::max() - summary_rows_
                        ? std::numeric_limits<std::uint64_t>::max()
                        : summary_rows_ + add;
  } else {
    // Negating as unsigned is defined for every delta, even the lowest int64, whose magnitude does
    // not fit in an int64. For -5 the cast gives 2^64 - 5, and 0 minus that is 5.
    const std::uint64_t sub = 0 - static_cast<std::uint64_t>(delta);
    summary_rows_ = sub > summary_rows_ ? 0 : summary_rows_ - sub;
  }
}

}  // namespace orrvik_core::persist
