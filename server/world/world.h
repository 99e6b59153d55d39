// The resident world: the simulation thread's view of the stored world. Per domain it
// keeps the chunks in memory with the lists of those changed since their last save and of
// those that became resident; it loads chunks from the world database or has a chunk
// source generate them, applies block edits, unloads clean chunks, writes dirty ones in
// batches, serves level-of-detail summaries and the records stored beside the chunks.
// Every database call is timed into the call log. Used on the simulation thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/world/chunk.h"
#include "core/world/coords.h"
#include "core/fluid/layer.h"
#include "core/fluid/registry.h"
#include "core/base/uuid.h"
#include "core/inventory/slots.h"
#include "core/inventory/stack.h"
#include "core/persist/world_db.h"
#include "core/world/plan.h"
#include "core/proto/records.h"
#include "core/world/storage.h"
#include "server/endpoint/sqlclock.h"
#include "server/world/save_failures.h"
#include "server/world/source.h"
#include "server/endpoint/lock_order.h"

namespace orrvik_server::world {

using orrvik_core::BlockPos;
using orrvik_core::CellMaterials;
using orrvik_core::MaterialId;
using orrvik_core::persist::WorldDb;
using orrvik_core::persist::WorldError;
using orrvik_core::persist::WorldResult;

/// Chunks of one batch of a save: at most this many per domain and transaction.
inline constexpr std::size_t kSaveBatch = 32;

/// The chunk map's hasher: the position mixed with a key drawn at random for each map, so
/// that positions a client picks cannot be made to collide.
struct KeyedChunkHash {
  KeyedChunkHash();
  std::size_t operator()(const ChunkPos& pos) const noexcept;
  std::uint64_t key;  // drawn once per hasher
};

/// One domain's resident chunks.
struct Space {
  /// Resident chunks changed since their last save; each at most once, in the order they
  /// became dirty. Every one is a key of `chunks`.
  std::vector<ChunkPos> dirty;
  /// Chunks that became resident and have not yet been taken by the tick's light phase.
  std::vector<ChunkPos> arrived;
  /// The resident chunks; iteration order is arbitrary.
  std::unordered_map<ChunkPos, Chunk, KeyedChunkHash> chunks;

  /// Appends `pos` to `dirty` unless it is there already.
  void mark_dirty(const ChunkPos& pos);
  /// Whether `pos` is in `dirty`.
  bool is_dirty(const ChunkPos& pos) const;
};

namespace edit_error {
/// The chunk of the edit could not be loaded or generated; the `WorldError` is the source.
struct Unreachable {
  ChunkPos pos;  // the chunk
  std::string message() const;
};
/// The edit's material has no id in this world.
struct Unregistered {
  MaterialId material;  // the runtime id
  std::string message() const;
};
/// The edited block or cell lies outside the chunk that was written.
struct OutsideWorld {
  std::string message() const { return "position is outside the world"; }
};
}  // namespace edit_error

/// Why an edit was not applied; nothing was written and nothing marked dirty.
struct EditError : orrvik_core::ErrorOf<edit_error::Unreachable, edit_error::Unregistered,
                                        edit_error::OutsideWorld> {
  using ErrorOf::ErrorOf;
};

/// What an applied edit changed: the edited chunk and the stacks the edit removed.
struct Applied {
  ChunkPos chunk;                                      // the edited chunk
  std::vector<orrvik_core::inventory::Stack> removed;  // per material, ascending
};

/// What `save_dirty_within` did.
struct SaveReport {
  std::uint64_t saved = 0;  // chunks written by this call
  std::uint64_t left = 0;   // dirty positions still waiting after it
  bool operator==(const SaveReport&) const = default;
};

/// A chunk's level-of-detail summaries, level 1 first: (level, encoded bytes).
using SummaryChain = std::vector<orrvik_core::persist::SummaryRow>;

/// The stored containers as loaded: each view named after its container, and the number
/// of stored stacks that could not be restored.
struct StoredContainers {
  std::vector<orrvik_core::inventory::View> containers;  // in the order the database gives
  std::uint64_t dropped = 0;                             // stacks without a runtime material
};

class World {
 public:
  /// Opens the resident world over `db`. The seed is the stored "world_seed" when it is
  /// 8 bytes long; otherwise `seed` is stored (a malformed value is replaced, with a
  /// warning) and used. Errors: the database's (`Sql`); the handle is dropped.
  [[nodiscard]] static WorldResult<World> open(WorldDb db, std::uint64_t seed);

  World(World&&) noexcept = default;
  World& operator=(World&&) noexcept = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() = default;

  // ---- Chunks (world.cpp) ----

  /// The resident chunk at `pos`: from memory, else from the database (then in `arrived`,
  /// clean), else generated by `source` (then in `arrived` and dirty). The domain's Space
  /// is created and stays even when the chunk cannot be had. Errors: `NoVoxels` for a
  /// voxel-less domain (no Space is made); the database's failure of the load.
  [[nodiscard]] WorldResult<Chunk*> chunk(std::string_view domain, const ChunkPos& pos,
                                          ChunkSource& source);
  /// The resident chunk, or null; loads nothing and creates no Space.
  Chunk* resident(std::string_view domain, const ChunkPos& pos);
  const Chunk* resident(std::string_view domain, const ChunkPos& pos) const;
  /// The domain's Space, created empty when absent.
  Space& space_of(std::string_view domain);
  /// The domain's Space, or null; creates none.
  const Space* find_space(std::string_view domain) const;
  /// Makes a stored chunk resident without ever generating: true when it is resident
  /// afterwards, false when the database has no row (nothing changes). Errors: `NoVoxels`;
  /// the database's.
  [[nodiscard]] WorldResult<bool> load_stored(std::string_view domain, const ChunkPos& pos);
  /// The chunk's stored fluid layer as the database gives it; changes nothing resident.
  /// Errors: the database's.
  [[nodiscard]] WorldResult<std::optional<FluidLayer>> load_fluid(std::string_view domain,
                                                                  const ChunkPos& pos);
  /// Takes in a chunk generated elsewhere: resident, dirty and in `arrived`; a wet fluid
  /// layer is stored at once (a failure is logged and the chunk adopted anyway). A chunk
  /// already resident is kept and the offered one dropped. Errors: `NoVoxels`.
  [[nodiscard]] WorldResult<void> adopt_generated(std::string_view domain, const ChunkPos& pos,
                                                  Chunk chunk, FluidLayer fluid);
  /// Applies a block edit and marks its chunk dirty (also when nothing changed). Errors:
  /// `Unregistered` for a material without a world id (nothing is loaded); `Unreachable`
  /// when the chunk cannot be had; `OutsideWorld` when the block is not in the chunk.
  [[nodiscard]] std::expected<Applied, EditError> apply(std::string_view domain,
                                                        const orrvik_core::proto::Edit& edit,
                                                        ChunkSource& source);
  /// The 27 cell materials of one block, its chunk loaded or generated when needed.
  /// Errors: as `chunk`.
  [[nodiscard]] WorldResult<CellMaterials> block_cells(std::string_view domain, const BlockPos& pos,
                                                       ChunkSource& source);
  /// Drops a clean resident chunk and its `arrived` entries; false (nothing changes) for
  /// a dirty or absent chunk or a domain without a Space. Writes nothing.
  bool unload(std::string_view domain, const ChunkPos& pos);
  /// The domains that have a Space, in byte order (empty Spaces included).
  std::vector<std::string> resident_domains() const;
  /// The domain's resident chunk positions ascending by x, then y, then z; empty when it
  /// has no Space (none is created).
  std::vector<ChunkPos> resident_positions(std::string_view domain) const;

  // ---- Saving and summaries (save.cpp) ----

  /// Writes dirty chunks, the domains in byte order, at most `kSaveBatch` of a domain per
  /// transaction; once something was saved, a domain is skipped when `budget` has run
  /// out. A failed batch is reported through `save_failures` ("could not save {} chunks:
  /// {}" with the error's chain) and its chunks stay dirty, after the ones not taken.
  /// Never fails as a whole.
  SaveReport save_dirty_within(std::chrono::nanoseconds budget);
  /// Saves every dirty chunk without a time limit, checkpoints the write-ahead log and
  /// closes the database, whatever happens on the way. Errors: `Sql` when chunks are
  /// still dirty after the last pass that saved anything (their edits are lost; the
  /// count is the source), else `Sql` when the checkpoint fails.
  [[nodiscard]] static WorldResult<void> close(World world);
  /// The chunk's summary chain: `Summary::chain_wet`, materials translated to world ids
  /// through `map` (1, "engine:unknown", for an id without one), each level encoded.
  static SummaryChain encode_chain(const Chunk& chunk, const FluidLayer& fluid,
                                   const orrvik_core::fluid::Fluids& fluids,
                                   const orrvik_core::persist::MaterialMap& map);
  /// One level of the chunk's summary from what is stored or resident, never generating:
  /// none when the chunk is neither. A computed chain is stored unless the chunk is dirty.
  /// Errors: `NoSuchLevel` for a level outside 1 to 5; `NoVoxels`; the database's.
  [[nodiscard]] WorldResult<std::optional<std::vector<std::uint8_t>>> summary_stored(
      std::string_view domain, std::uint8_t level, const ChunkPos& pos);
  /// As `summary_stored`, but a chunk neither resident nor stored is generated with
  /// `source` only to be summarised (it is not adopted; its chain is stored).
  [[nodiscard]] WorldResult<std::vector<std::uint8_t>> summary(std::string_view domain,
                                                               std::uint8_t level,
                                                               const ChunkPos& pos,
                                                               ChunkSource& source);
  /// The bytes of `level` from `chain`, storing the chain unless the chunk is dirty.
  /// Errors: `NoSuchLevel` when the chain has no such level; the database's.
  [[nodiscard]] WorldResult<std::vector<std::uint8_t>> adopt_summaries(std::string_view domain,
                                                                       std::uint8_t level,
                                                                       const ChunkPos& pos,
                                                                       const SummaryChain& chain);

  // ---- Stored records (records.cpp); each is one timed database call ----

  /// The player's stored slots laid over `fresh`, none without a record. Errors: the
  /// database's; `Player` for an empty record or one that does not decode.
  [[nodiscard]] WorldResult<std::optional<orrvik_core::inventory::Slots>> load_player_slots(
      const orrvik_core::identity::PlayerUuid& player, const orrvik_core::inventory::Slots& fresh);
  /// Stores the player's slots as the byte 3 and their encoding. Errors: the database's.
  [[nodiscard]] WorldResult<void> save_player_slots(const orrvik_core::identity::PlayerUuid& player,
                                                    const orrvik_core::inventory::Slots& slots);
  /// Every stored container, decoded with the slot count `slots_of` gives its name (256
  /// when none); unreadable rows are skipped with a warning. Errors: the database's.
  [[nodiscard]] WorldResult<StoredContainers> load_containers(
      const std::function<std::optional<std::size_t>(std::string_view)>& slots_of);
  /// Stores a container as the byte 2 and its encoding. Errors: the database's.
  [[nodiscard]] WorldResult<void> save_container(std::string_view name,
                                                 const orrvik_core::inventory::View& slots);
  /// Deletes a container's record. Errors: the database's.
  [[nodiscard]] WorldResult<void> delete_container(std::string_view name);
  /// A mod's stored key/value map. Errors: the database's.
  [[nodiscard]] WorldResult<std::map<std::string, orrvik_core::storage::Value>> load_mod_storage(
      std::string_view mod_id);
  /// A mod's stored pairs, values kept within `keep_bytes` (see
  /// `WorldDb::load_mod_storage_within`). Errors: the database's.
  [[nodiscard]] WorldResult<std::vector<orrvik_core::storage::StoredPair>> load_mod_storage_within(
      std::string_view mod_id, std::uint64_t keep_bytes);
  /// Applies a mod's changed and removed keys in one transaction. Errors: the database's.
  [[nodiscard]] WorldResult<void> save_mod_storage_changes(
      std::string_view mod_id, const std::vector<orrvik_core::persist::StorageChange>& changes);
  /// The names of a mod's stored plans. Errors: the database's.
  [[nodiscard]] WorldResult<std::vector<std::string>> plan_names(std::string_view mod_id);
  /// A mod's plan by name, none when absent. Errors: the database's.
  [[nodiscard]] WorldResult<std::optional<orrvik_core::plan::Plan>> load_plan(
      std::string_view mod_id, std::string_view name);
  /// Stores a mod's plan under a name. Errors: the database's.
  [[nodiscard]] WorldResult<void> save_plan(std::string_view mod_id, std::string_view name,
                                            const orrvik_core::plan::Plan& plan);
  /// Deletes a mod's plan; true when one was stored. Errors: the database's.
  [[nodiscard]] WorldResult<bool> delete_plan(std::string_view mod_id, std::string_view name);
  /// Removes a destroyed domain's rows and then, only when that succeeded, its Space with
  /// every resident chunk (dirty ones included). Errors: `OverworldIsNotDestroyable`
  /// for "overworld"; the database's. On failure memory is unchanged.
  [[nodiscard]] WorldResult<void> forget_domain(std::string_view domain);

  // ---- State ----

  WorldDb& db() { return db_; }
  const WorldDb& db() const { return db_; }
  std::uint64_t seed() const { return seed_; }
  const std::map<std::string, Space, std::less<>>& spaces() const { return spaces_; }

  /// Domains that hold no voxels; filled by the simulation thread at start.
  std::set<std::string, std::less<>> voxelless;
  /// The fluid registry the summaries are made with; replaced by the simulation thread.
  orrvik_core::fluid::Fluids fluids;
  /// The database calls made since the tick last took them.
  sqlclock::Log sql_calls;
  /// Run-time save failures, reported without flooding the log; every saver of the
  /// world's state reports through it.
  SaveFailures save_failures;

 private:
  World(WorldDb db, std::uint64_t seed) : db_(std::move(db)), seed_(seed) {}

  /// Fails with `NoVoxels` for a voxel-less domain.
  [[nodiscard]] WorldResult<void> check_voxels(std::string_view domain) const;
  /// Loads the stored chunk into `space` (timed "load chunk"): the resident chunk, or
  /// null when there is no row.
  [[nodiscard]] WorldResult<Chunk*> load_into(Space& space, std::string_view domain,
                                              const ChunkPos& pos);
  /// Adoption's steps after the residency test: resident, then `settle`. Answers the
  /// resident chunk.
  Chunk& take_in(Space& space, std::string_view domain, const ChunkPos& pos, Chunk chunk,
                 const FluidLayer& fluid);
  /// A newly resident chunk's bookkeeping: dirty, the wet fluid stored, and arrived.
  void settle(Space& space, std::string_view domain, const ChunkPos& pos, const FluidLayer& fluid);
  /// One batch of a save: the rows written, or the error that wrote nothing.
  [[nodiscard]] WorldResult<std::uint64_t> save_batch(std::string_view domain,
                                                      std::span<const ChunkPos> batch,
                                                      const Space& space);

  WorldDb db_;                                        // the open world database
  std::map<std::string, Space, std::less<>> spaces_;  // per touched domain, byte order
  std::uint64_t seed_ = 0;                            // fixed by `open`
};

}  // namespace orrvik_server::world
