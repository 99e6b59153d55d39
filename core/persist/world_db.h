// The world database handle: one SQLite file "world.sqlite" per world, opened with
// fixed pragmas and schema, its single values in the `meta` table, and the error of
// every world database operation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/sqlite.h"
#include "core/detgen/map.h"
#include "core/ent/store.h"
#include "core/persist/codec.h"
#include "core/persist/containers.h"
#include "core/persist/fluidmap.h"
#include "core/persist/held_rows.h"
#include "core/persist/idmap.h"
#include "core/persist/playerdata.h"
#include "core/world/coords.h"
#include "core/world/domain.h"
#include "core/world/plan.h"
#include "core/world/storage.h"

namespace orrvik_core::persist {

/// The database file's name inside a world's directory.
inline constexpr std::string_view kWorldFileName = "world.sqlite";
/// The only schema version this build writes and opens.
inline constexpr std::int64_t kSchemaVersion = 1;
/// The engine version written to "engine_version" at every open.
inline constexpr std::string_view kEngineVersion = "0.4.2";
/// The most bytes a stored map's samples may expand to (a 1024-sided map, plus 1 KiB).
inline constexpr std::size_t kMapContentBound = 4'195'328;
/// The most bytes a stored plan's frame may expand to when it is read.
inline constexpr std::size_t kPlanContentBound = 1'114'112;
/// The rule the stored level-of-detail summaries were made under; others are dropped.
inline constexpr std::int64_t kSummaryRule = 3;

/// Every key of the `meta` table the engine reads or writes.
namespace meta_key {
inline constexpr std::string_view kSchemaVersion = "schema_version";
inline constexpr std::string_view kEngineVersion = "engine_version";
inline constexpr std::string_view kSummaryRule = "summary_rule";
inline constexpr std::string_view kWorldOptions = "world_options";
inline constexpr std::string_view kDomainInstances = "domain_instances";
inline constexpr std::string_view kDomainPositions = "domain_positions";
inline constexpr std::string_view kDomainSkies = "domain_skies";
inline constexpr std::string_view kWorldSeed = "world_seed";
inline constexpr std::string_view kTimeOfDay = "time_of_day";
inline constexpr std::string_view kWorldPrePassDone = "world_pre_pass_done";
}  // namespace meta_key

namespace world_error {
/// A database failure; the SQLite error is the source.
struct Sql {
  std::string message() const { return "world database error"; }
};
/// A chunk blob that could not be encoded or decoded; the `CodecError` is the source.
struct Chunk {
  ChunkPos pos;        // the chunk
  std::string domain;  // its domain
  std::string message() const;
};
/// A stored fluid payload that did not decode; the fluid decoder's error is the source.
struct Fluid {
  ChunkPos pos;        // the chunk
  std::string domain;  // its domain
  std::string message() const;
};
/// An entity row of a chunk that could not be read or written.
struct Entity {
  ChunkPos pos;        // the chunk
  std::string domain;  // its domain
  std::string reason;  // what went wrong
  std::string message() const;
};
/// A stored mod-storage value (or a map or plan that would not compress) of one mod.
struct ModStorage {
  std::string mod_id;  // the owning mod
  std::string key;     // the storage key (or map or plan name)
  std::string reason;  // what went wrong
  std::string message() const;
};
/// A stored player record that could not be used.
struct Player {
  std::string player;  // the player's uuid text
  std::string reason;  // what went wrong
  std::string message() const;
};
/// The material id table could not be loaded or reconciled; `IdMapError` is the source.
struct Materials {
  std::string message() const { return "material id mapping failed"; }
};
/// The fluid id table could not be loaded or reconciled; `FluidMapError` is the source.
struct Fluids {
  std::string message() const { return "fluid id mapping failed"; }
};
/// A fluid id without a counterpart in the fluid table; `UnmappedFluid` is the source.
struct FluidId {
  ChunkPos pos;  // the chunk
  std::string message() const;
};
/// The stored schema version is not the one this build understands.
struct SchemaVersion {
  std::int64_t found;     // the stored version
  std::int64_t expected;  // kSchemaVersion
  std::string message() const;
};
/// "overworld" holds every chunk written before domains existed; it cannot be removed.
struct OverworldIsNotDestroyable {
  std::string message() const;
};
/// A summary level outside 1 to 5.
struct NoSuchLevel {
  std::uint8_t level;  // the level asked for
  std::string message() const;
};
/// The file holds tables, none of them a world's: another program's database.
struct NotAWorld {
  std::string path;  // the world file, as displayed
  std::string message() const;
};
/// A chunk asked of a domain that holds only entities.
struct NoVoxels {
  std::string domain;  // the domain asked
  std::string message() const;
};
}  // namespace world_error

/// The error of every world database operation.
struct WorldError
    : ErrorOf<world_error::Sql, world_error::Chunk, world_error::Fluid, world_error::Entity,
              world_error::ModStorage, world_error::Player, world_error::Materials,
              world_error::Fluids, world_error::FluidId, world_error::SchemaVersion,
              world_error::OverworldIsNotDestroyable, world_error::NoSuchLevel,
              world_error::NoVoxels, world_error::NotAWorld> {
  using ErrorOf::ErrorOf;

  /// A database failure becomes `Sql` with the SQLite error as source.
  WorldError(sqlite::SqlError e)  // NOLINT(google-explicit-constructor)
      : ErrorOf(world_error::Sql{}, make_source(std::move(e))) {}
  /// A material table failure becomes `Materials` with it as source.
  WorldError(IdMapError e)  // NOLINT(google-explicit-constructor)
      : ErrorOf(world_error::Materials{}, make_source(std::move(e))) {}
  /// A fluid table failure becomes `Fluids` with it as source.
  WorldError(FluidMapError e)  // NOLINT(google-explicit-constructor)
      : ErrorOf(world_error::Fluids{}, make_source(std::move(e))) {}
};

template <class T>
using WorldResult = std::expected<T, WorldError>;

/// Pairs of texts in stored order: world options (option key, value) or domain
/// instances (instance id, template id).
using TextPairs = std::vector<std::pair<std::string, std::string>>;
/// Where a domain instance sits: its id and its placement x, y, z.
using DomainPosition = std::pair<std::string, std::array<std::int64_t, 3>>;
/// A domain's run-time sky as stored: the domain id and its sky.
using DomainSkyEntry = std::pair<std::string, domain::DomainSky>;

/// The three domain values, written together.
struct DomainSettings {
  TextPairs instances;                    // instance id, template id
  std::vector<DomainPosition> positions;  // instance id, placement
  std::vector<DomainSkyEntry> skies;      // domain id, run-time sky

  /// Lists a registry's instances, placements and run-time skies, each ascending by id.
  /// Call it under the registry's read lock.
  static DomainSettings of(const domain::Registry& registry);
};

/// A chunk's encoded blob, as the chunk saver writes it.
struct ChunkBlob {
  ChunkPos pos;                    // the chunk
  std::vector<std::uint8_t> blob;  // its chunk blob (`WorldDb::encode`)
};

/// A stored map with its owner and name.
using detgen::map::NamedMap;

/// The entities of one chunk, as a batch save lists them.
struct ChunkEntities {
  ChunkPos pos;                       // the chunk they stand in
  std::vector<ent::Entity> entities;  // its entities, in the order to store them
};

/// The fluid of one chunk, as a batch save lists it (runtime fluid ids).
struct ChunkFluid {
  ChunkPos pos;
  fluid::layer::FluidLayer layer;  // a dry layer deletes the chunk's row
};

/// The entity record format this build writes (the rows' `version`).
inline constexpr std::int64_t kEntityFormat = 4;

/// One level-of-detail summary of a chunk: its level and its encoded bytes.
using SummaryRow = std::pair<std::uint8_t, std::vector<std::uint8_t>>;

/// One row of `player_keys` as read. Byte lengths are not examined here; the identity
/// store judges them.
struct StoredPlayerKey {
  std::vector<std::uint8_t> pubkey;                          // the key's encoding
  std::optional<std::vector<std::uint8_t>> next_key_hash;    // successor commitment
  std::int64_t added_at = 0;                                 // seconds since the Unix epoch
  std::optional<std::vector<std::uint8_t>> added_by_pubkey;  // none for the root
  std::optional<std::int64_t> revoked_at;                    // none while active

  bool operator==(const StoredPlayerKey&) const = default;
};

/// One change of a mod's storage: the key and its new value, none to remove the key.
using StorageChange = std::pair<std::string, std::optional<storage::Value>>;

/// A read-only connection of its own on a world file, for single mod storage values that a
/// bounded load left in their rows: read while the world's own connection is busy with a
/// tick, and safe beside it (the file is in WAL mode; a left row is never written while it
/// stays left, since setting its key brings the value into memory).
class ModStorageRows {
 public:
  /// Opens `path` read-only. Errors: `Sql`.
  [[nodiscard]] static WorldResult<ModStorageRows> open(const std::filesystem::path& path);
  /// The stored value of the mod's key; none without a row. Errors: `Sql`; `ModStorage` when
  /// the value does not decode.
  [[nodiscard]] WorldResult<std::optional<storage::Value>> value(std::string_view mod_id,
                                                                 std::string_view key);

 private:
  explicit ModStorageRows(sqlite::Connection conn) : conn_(std::move(conn)) {}
  sqlite::Connection conn_;  // read-only, SQLite's own mutex on
};

/// The handle of one world's database. It owns the connection, which is opened without
/// SQLite's mutex: one thread uses the handle at a time (it may move between threads).
/// Dropping it closes the connection.
class WorldDb {
 public:
  /// Forms `<world_dir>/world.sqlite` (absolute) and creates the directory with its
  /// missing ancestors. Errors: "could not create world directory: {os error}".
  [[nodiscard]] static std::expected<std::filesystem::path, TextError> prepare_world_path(
      const std::filesystem::path& world_dir);

  /// Opens a world on `conn`, which was opened on `path` (see `schema::open_connection`):
  /// pragmas, schema, version checks, the material id table reconciled against
  /// `registry` (which may gain alias materials), the fluid id table, the summary count.
  /// A file that holds tables but none of a world's is refused before anything is
  /// written. Errors: `NotAWorld`, `Sql`, `SchemaVersion`, `Materials`, `Fluids`. On
  /// failure the connection is closed; what earlier steps wrote stays.
  [[nodiscard]] static WorldResult<WorldDb> from_connection(sqlite::Connection conn,
                                                            std::filesystem::path path,
                                                            material::Registry& registry);

  WorldDb(WorldDb&&) noexcept = default;
  WorldDb& operator=(WorldDb&&) noexcept = default;
  WorldDb(const WorldDb&) = delete;
  WorldDb& operator=(const WorldDb&) = delete;
  ~WorldDb() = default;

  /// The value stored under `key`: its bytes, or none without a row. Errors: `Sql`
  /// (also when the value is not a BLOB).
  [[nodiscard]] WorldResult<std::optional<std::vector<std::uint8_t>>> meta(std::string_view key);
  /// Stores `value` as a BLOB under `key`, replacing any value. Errors: `Sql`.
  [[nodiscard]] WorldResult<void> set_meta(std::string_view key,
                                           std::span<const std::uint8_t> value);

  /// The integer under `key`: none without a row or when the value is not exactly
  /// 8 bytes (little-endian). Errors: SQLite's (also when the value is not a BLOB).
  [[nodiscard]] static sqlite::Result<std::optional<std::int64_t>> read_meta_i64(
      sqlite::Connection& conn, std::string_view key);
  /// Stores `value` under `key` as its 8 little-endian bytes. Errors: SQLite's.
  [[nodiscard]] static sqlite::Result<void> write_meta_i64(sqlite::Connection& conn,
                                                           std::string_view key,
                                                           std::int64_t value);

  // World settings kept in meta. Readers forgive: an absent value or one that is not
  // UTF-8 reads as an empty list, a line that does not parse is skipped. Writers replace
  // the whole value and skip (with a warning) an entry that would not read back as one
  // line: a key or id holding TAB, CR or LF, or a value holding CR or LF. Errors: `Sql`.

  /// The stored world options, "key TAB value" lines; an empty value is kept.
  [[nodiscard]] WorldResult<TextPairs> world_options();
  /// Replaces the stored world options (an empty list stores an empty value).
  [[nodiscard]] WorldResult<void> set_world_options(const TextPairs& options);
  /// The world options stored in the database file at `path`, read on a short-lived
  /// connection of its own that creates nothing: a path that is not an existing regular
  /// file, or a file without a `meta` table, gives an empty list. Errors: `Sql`.
  [[nodiscard]] static WorldResult<TextPairs> peek_world_options(const std::filesystem::path& path);
  /// The stored domain instances, "instance TAB template" lines (empty template skipped).
  [[nodiscard]] WorldResult<TextPairs> domain_instances();
  /// Replaces the stored domain instances.
  [[nodiscard]] WorldResult<void> set_domain_instances(const TextPairs& instances);
  /// The stored instance placements, "id TAB x TAB y TAB z" lines in decimal.
  [[nodiscard]] WorldResult<std::vector<DomainPosition>> domain_positions();
  /// Replaces the stored instance placements.
  [[nodiscard]] WorldResult<void> set_domain_positions(
      const std::vector<DomainPosition>& positions);

  /// One mod's stored facts, ordered by the keys' bytes (empty for a mod without rows).
  /// Errors: `Sql`; `ModStorage` naming the first key whose value does not decode (the
  /// whole load fails).
  [[nodiscard]] WorldResult<std::map<std::string, storage::Value>> load_mod_storage(
      std::string_view mod_id);
  /// One mod's stored pairs in key order, each with its `storage::stored_bytes`; values are
  /// kept while the kept pairs' bytes stay within `keep_bytes`, and from the first that
  /// would pass it on only decoded (to check them) and left in their rows. Errors: as
  /// `load_mod_storage`.
  [[nodiscard]] WorldResult<std::vector<storage::StoredPair>> load_mod_storage_within(
      std::string_view mod_id, std::uint64_t keep_bytes);
  /// Applies one mod's changes in order, in one transaction: all or none. Errors: `Sql`;
  /// `ModStorage` for a text value that is not UTF-8, with nothing written.
  [[nodiscard]] WorldResult<void> save_mod_storage_changes(
      std::string_view mod_id, const std::vector<StorageChange>& changes);

  // Per-chunk rows, keyed by domain and chunk position. Each call prepares its
  // statements anew; loads of a chunk without a row give none.

  /// The stored chunk, decoded with the handle's material map and dictionaries and
  /// placed at `pos`; none without a row. Errors: `Sql`; `Chunk` (domain, position, the
  /// `CodecError`) when the blob does not decode.
  [[nodiscard]] WorldResult<std::optional<Chunk>> load_chunk_in(std::string_view domain,
                                                                const ChunkPos& pos);
  /// The chunk's blob in this world's material ids (for saving and for streaming to
  /// clients); touches no table, and takes a blob made lately from the same bytes when there
  /// is one. Errors: `Chunk` naming `domain` and `pos` when the codec fails (a material
  /// without a world id).
  [[nodiscard]] WorldResult<std::vector<std::uint8_t>> encode(std::string_view domain,
                                                              const ChunkPos& pos,
                                                              const Chunk& chunk) const;
  /// The chunk saver's write: in one transaction, upserts each blob into `chunks`
  /// (version 1) and deletes that chunk's summaries, lowering the summary count after
  /// the commit. Errors: `Sql`, with nothing written.
  [[nodiscard]] WorldResult<void> save_chunk_blobs(std::string_view domain,
                                                   std::span<const ChunkBlob> chunks);

  /// The chunk's fluid in runtime fluid ids (a stored dry payload gives a dry layer).
  /// Errors: `Sql`; `Fluid` when the payload does not decode; `FluidId` ("world") when a
  /// stored fluid id has no runtime fluid.
  [[nodiscard]] WorldResult<std::optional<fluid::layer::FluidLayer>> load_chunk_fluid_in(
      std::string_view domain, const ChunkPos& pos);
  /// Forgets the chunk's summaries, then deletes its fluid row (dry layer) or writes the
  /// layer in world fluid ids, each statement on its own. Errors: `Sql`; `FluidId`
  /// ("session") for a fluid without a world id.
  [[nodiscard]] WorldResult<void> save_chunk_fluid_in(std::string_view domain, const ChunkPos& pos,
                                                      const fluid::layer::FluidLayer& layer);
  /// The fluid saver's write, for the chunks of one domain in list order: every layer is
  /// translated and encoded first, then in one transaction each chunk's summaries are
  /// deleted and its row upserted (deleted for a dry layer); after the commit the summary
  /// count drops by the rows deleted. Answers the chunks written. Errors: `FluidId`
  /// ("session") before anything is written; `Sql`, with the domain rolled back.
  [[nodiscard]] WorldResult<std::size_t> save_chunk_fluid_batch_in(
      std::string_view domain, std::span<const ChunkFluid> chunks);
  /// The stored summary bytes of one level, or none. Errors: `Sql`.
  [[nodiscard]] WorldResult<std::optional<std::vector<std::uint8_t>>> load_summary(
      std::string_view domain, std::uint8_t level, const ChunkPos& pos);
  /// Writes every (level, bytes) pair in one transaction (a level given twice keeps the
  /// later bytes) and adds the rows it created to the summary count. Errors: `Sql`, with
  /// nothing written and the count unchanged.
  [[nodiscard]] WorldResult<void> save_summaries(std::string_view domain, const ChunkPos& pos,
                                                 std::span<const SummaryRow> summaries);
  /// Deletes the chunk's summaries at every level and lowers the count. Errors: `Sql`.
  [[nodiscard]] WorldResult<void> forget_summaries(std::string_view domain, const ChunkPos& pos);
  /// Deletes a domain's chunks, fluid, entities and summaries in one transaction.
  /// Errors: `OverworldIsNotDestroyable` for "overworld"; `Sql`, with nothing deleted.
  [[nodiscard]] WorldResult<void> remove_domain(std::string_view domain);

  /// Every stored map whose row holds together, each at revision 1. A row whose shape does
  /// not fit the map's field types, whose shape is impossible, whose samples do not
  /// decompress within `kMapContentBound`, or whose samples are not side × side × 4 bytes
  /// is skipped with a warning (fields `mod_id`, `name`) and left in the table. Errors:
  /// `Sql` (also a column of the wrong type), with no maps returned.
  [[nodiscard]] WorldResult<std::vector<NamedMap>> all_maps();
  /// Stores a mod's map under `name`, replacing its shape and samples together; the
  /// revision is not stored. Errors: `ModStorage` (mod id, map name, why) when the map does
  /// not hold together (`Map::holds_together`: it could never be read back) or compression
  /// fails, with nothing written; `Sql`.
  [[nodiscard]] WorldResult<void> save_map(std::string_view mod_id, std::string_view name,
                                           const detgen::map::Map& map);

  /// Stores a mod's plan under `name`, replacing one of the same name. Errors:
  /// `ModStorage` (mod id, plan name, why) when the plan's box has a zero extent (it could
  /// never be read back) or compression fails, with nothing written; `Sql`.
  [[nodiscard]] WorldResult<void> save_plan(std::string_view mod_id, std::string_view name,
                                            const plan::Plan& plan);
  /// A mod's plan by name: none without a row, and none when the stored blob does not
  /// decompress within `kPlanContentBound` or does not decode. Errors: `Sql`.
  [[nodiscard]] WorldResult<std::optional<plan::Plan>> load_plan(std::string_view mod_id,
                                                                 std::string_view name);
  /// The names of a mod's plans in byte order. Errors: `Sql`.
  [[nodiscard]] WorldResult<std::vector<std::string>> plan_names(std::string_view mod_id);
  /// Deletes a mod's plan; true when a row was deleted. Errors: `Sql`.
  [[nodiscard]] WorldResult<bool> delete_plan(std::string_view mod_id, std::string_view name);

  /// The stored run-time skies; empty when absent or when the value does not decode as
  /// a whole (never a partial list).
  [[nodiscard]] WorldResult<std::vector<DomainSkyEntry>> domain_skies();
  /// Replaces the stored run-time skies.
  [[nodiscard]] WorldResult<void> set_domain_skies(const std::vector<DomainSkyEntry>& skies);
  /// Writes instances, positions and skies in one transaction: all three or none.
  [[nodiscard]] WorldResult<void> set_domain_settings(const DomainSettings& settings);
  /// When `changed` is set: clears it, lists the settings with `list` and writes them
  /// with `set_domain_settings`; when that write fails, sets `changed` again so the next
  /// call retries, and returns the error. Returns whether anything was written.
  [[nodiscard]] WorldResult<bool> flush_domain_settings(
      std::atomic<bool>& changed, const std::function<DomainSettings()>& list);

  // Player keys and name bindings (player_keys.cpp). Each is one statement, run in
  // autocommit mode or inside a transaction the caller holds; none opens one. Readers
  // return the whole list or fail. Errors: `Sql`, also for a column of another type.

  /// Inserts a `player_keys` row; for an existing (uuid, pubkey) row only its
  /// `next_key_hash` is replaced (`added_at`, `added_by_pubkey`, `revoked_at` stay).
  [[nodiscard]] WorldResult<void> add_player_key(
      std::string_view uuid, std::span<const std::uint8_t> pubkey,
      std::optional<std::span<const std::uint8_t>> next_key_hash, std::int64_t added_at,
      std::optional<std::span<const std::uint8_t>> added_by_pubkey);
  /// Sets `revoked_at` of the (uuid, pubkey) row; no such row changes nothing.
  [[nodiscard]] WorldResult<void> revoke_player_key(std::string_view uuid,
                                                    std::span<const std::uint8_t> pubkey,
                                                    std::int64_t revoked_at);
  /// Clears `revoked_at` of the (uuid, pubkey) row, for a key made active again; a row
  /// without `revoked_at`, or no row, changes nothing.
  [[nodiscard]] WorldResult<void> clear_player_key_revocation(std::string_view uuid,
                                                              std::span<const std::uint8_t> pubkey);
  /// The rows of `uuid`, by `added_at`, then `pubkey`.
  [[nodiscard]] WorldResult<std::vector<StoredPlayerKey>> all_player_keys(std::string_view uuid);
  /// The distinct uuid texts of `player_keys`, ascending.
  [[nodiscard]] WorldResult<std::vector<std::string>> all_player_uuids();
  /// Binds `name` to `uuid`, taking it from an earlier holder.
  [[nodiscard]] WorldResult<void> set_name(std::string_view name, std::string_view uuid);
  /// Deletes the binding of `name`; an unbound name changes nothing.
  [[nodiscard]] WorldResult<void> release_name(std::string_view name);
  /// Every (name, uuid text) pair of `player_names`, ascending by the name's bytes.
  [[nodiscard]] WorldResult<TextPairs> all_name_bindings();

  /// The size of the write-ahead log ("world.sqlite-wal", links followed), or none when
  /// its metadata cannot be read. Reads only file metadata.
  std::optional<std::uint64_t> wal_bytes() const;

  /// The database file the handle was opened on.
  const std::filesystem::path& path() const { return path_; }
  /// The handle's connection (for a passive checkpoint at close, or batched saves).
  sqlite::Connection& connection() { return conn_; }
  /// The runtime-to-world material translation built while opening.
  const MaterialMap& materials() const { return materials_; }
  /// The in-memory copy of `id_map`.
  const IdTable& id_table() const { return id_table_; }
  /// The in-memory copy of `fluid_ids`.
  const FluidIdTable& fluid_table() const { return fluid_table_; }
  /// The fluid translation, absent until `reconcile_fluids` succeeds.
  const std::optional<FluidTranslation>& fluid_translation() const { return translation_; }

  /// Reconciles the fluid id table with `fluids` (which may gain placeholders) and keeps
  /// the translation, replacing any earlier one. Errors: `Fluids`, leaving the handle's
  /// translation as it was.
  [[nodiscard]] WorldResult<void> reconcile_fluids(fluid::Fluids& fluids);
  /// `layer` (runtime fluid ids) in world fluid ids; before `reconcile_fluids` every id
  /// stays as it is. Errors: `FluidId` at `pos` with `UnmappedFluid` ("session").
  [[nodiscard]] WorldResult<fluid::layer::FluidLayer> to_world_ids(
      const ChunkPos& pos, const fluid::layer::FluidLayer& layer) const;
  /// The running count of `chunk_summaries` rows.
  std::uint64_t summary_rows() const { return summary_rows_; }
  /// Adds to or subtracts from the summary count, saturating at 0 and at the largest
  /// value (for writers of summary rows outside this handle's own operations).
  void add_summary_rows(std::int64_t delta);

  // Entity rows (entity_rows.cpp). A chunk whose entities failed to load in this run is
  // left out of batches, with one warning, until a load of it succeeds: its rows stay.

  /// The entities stored for the chunk, in row order, with runtime material ids (empty
  /// without rows). Errors: `Sql`; `Entity` for a row that does not read or whose stack
  /// names a material this world lacks (no entity of the chunk is returned).
  [[nodiscard]] WorldResult<std::vector<ent::Entity>> load_chunk_entities_in(
      std::string_view domain, const ChunkPos& pos);
  /// Makes the rows of every listed chunk exactly its listed entities, in list order, in
  /// one transaction; chunks not listed are untouched. Errors: `Entity` when a stack
  /// cannot be named on disk (nothing is written); `Sql` (the batch is rolled back).
  [[nodiscard]] WorldResult<void> save_chunk_entities_batch_in(
      std::string_view domain, std::span<const ChunkEntities> chunks);
  /// The entity as stored: unchanged without an `item`, else a copy whose item names
  /// world ids. Errors: `Entity` (`domain`, `pos`) when the stack cannot be named on disk.
  [[nodiscard]] WorldResult<ent::Entity> stored(const ent::Entity& entity, std::string_view domain,
                                                const ChunkPos& pos) const;

  // Player slot records (playerdata.cpp). A row that failed to read in this run is kept:
  // writes to it are skipped, with one warning, until it reads.

  /// The `data` of the player's row (`uuid` as hex text), none without a row; not
  /// decoded. Errors: `Sql`.
  [[nodiscard]] WorldResult<std::optional<std::vector<std::uint8_t>>> load_player(
      std::string_view uuid);
  /// Inserts the player's row or replaces its `version` and `data`; skipped for a kept
  /// row. Errors: `Sql`.
  [[nodiscard]] WorldResult<void> save_player(std::string_view uuid, std::uint8_t version,
                                              std::span<const std::uint8_t> data);
  /// The player's stored slots laid over `template_slots`, none without a row; logs the
  /// stacks not restored. Errors (also logged as "could not read a saved inventory: …";
  /// the player then keeps the template): `Sql`; `Player` for an empty row or a
  /// `PlayerDataError`. A row that failed to read is kept, except an empty one.
  [[nodiscard]] WorldResult<std::optional<playerdata::Decoded>> load_player_slots(
      std::string_view uuid, const inventory::Slots& template_slots);
  /// Encodes `slots` (logging the stacks left out) and saves them in the current format.
  /// Errors: `Sql`.
  [[nodiscard]] WorldResult<void> save_player_slots(std::string_view uuid,
                                                    const inventory::Slots& slots);

  // Container records (containers.cpp). A row that failed to read in this run is kept,
  // and every row while the table could not be read: saves and deletes of it are
  // skipped, with one warning, until it reads.

  /// Inserts the container's row or replaces its `version` and `data`; skipped for a
  /// kept row. Errors: `Sql`.
  [[nodiscard]] WorldResult<void> save_container(std::string_view name, std::uint8_t version,
                                                 std::span<const std::uint8_t> data);
  /// Every row as (name, `data`), in the order SQLite yields them; not decoded.
  /// Errors: `Sql`.
  [[nodiscard]] WorldResult<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>>
  load_containers();
  /// Deletes the container's row (none is fine); skipped for a kept row. Errors: `Sql`.
  [[nodiscard]] WorldResult<void> delete_container(std::string_view name);
  /// Every container decoded against the slots `slots_of` gives its name (256 when none);
  /// an empty row, or one that does not decode, is skipped with a warning. Errors: `Sql`.
  [[nodiscard]] WorldResult<std::vector<containers::Decoded>> load_container_views(
      const std::function<std::optional<std::size_t>(std::string_view)>& slots_of);
  /// Encodes a container's slots (logging the stacks left out) and saves them in the
  /// current format. Errors: `Sql`.
  [[nodiscard]] WorldResult<void> save_container_view(std::string_view name,
                                                      const inventory::View& view);

 private:
  /// Runs `sql` (a SELECT of one `data` BLOB keyed by ?1 domain and ?2 to ?4 x, y, z).
  [[nodiscard]] sqlite::Result<std::optional<std::vector<std::uint8_t>>> select_chunk_blob(
      std::string_view sql, std::string_view domain, const ChunkPos& pos);

  WorldDb(std::filesystem::path path, sqlite::Connection conn, MaterialMap materials,
          IdTable id_table, FluidIdTable fluid_table, std::uint64_t summary_rows);

  std::filesystem::path path_;                   // the database file; "-wal" appended gives the log
  sqlite::Connection conn_;                      // the one connection, owned
  MaterialMap materials_;                        // runtime-to-world material ids
  IdTable id_table_;                             // the in-memory copy of `id_map`
  FluidIdTable fluid_table_;                     // the in-memory copy of `fluid_ids`
  std::optional<FluidTranslation> translation_;  // set by `reconcile_fluids`
  // Chunk-blob dictionaries. Nothing adds one yet, so blobs are written without; a blob
  // that names one is refused as `MissingDictionary`.
  std::vector<codec::Dictionary> dictionaries_;
  std::uint64_t summary_rows_;  // rows in `chunk_summaries`, maintained in memory
  // Blobs `encode` made lately: one chunk is sent to every player near it. A cache, so
  // `encode` stays const; the one thread that encodes owns the database.
  mutable codec::FrameCache frames_;

  /// The chunk's entities, read without holding the chunk.
  [[nodiscard]] WorldResult<std::vector<ent::Entity>> read_chunk_entities(std::string_view domain,
                                                                          const ChunkPos& pos);
  /// Brings an entity's stack to world ids, in place. Errors: `Entity`.
  [[nodiscard]] WorldResult<void> item_to_world(inventory::Stack& item, std::string_view domain,
                                                const ChunkPos& pos) const;
  /// Brings a stored entity's stack to runtime ids and canonical form, in place.
  /// Errors: `Entity`.
  [[nodiscard]] WorldResult<void> item_to_runtime(std::optional<inventory::Stack>& item,
                                                  std::string_view domain,
                                                  const ChunkPos& pos) const;
  /// The player's slots from its row (`load_player_slots` without the log line).
  [[nodiscard]] WorldResult<std::optional<playerdata::Decoded>> restore_player(
      std::string_view uuid, const inventory::Slots& template_slots);
  /// The container rows, read in full.
  [[nodiscard]] sqlite::Result<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>>
  read_container_rows();
  /// True (warning once) when writes must leave the container's row alone.
  bool container_row_kept(std::string_view name);

  HeldRows<std::pair<std::string, ChunkPos>> held_entity_chunks_;  // by domain and chunk
  HeldRows<std::string> held_players_;     // player rows that failed to read, by uuid
  HeldRows<std::string> held_containers_;  // container rows that failed to read, by name
  bool containers_unread_ = false;         // the last read of the container table failed
  bool containers_unread_warned_ = false;  // the skip for that was logged
};

}  // namespace orrvik_core::persist
