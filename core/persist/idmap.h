// The world's stable material ids: the `id_map` table (material name to a 16-bit world
// id given once and never changed), its reconciliation with the running engine's
// material registry, and the two-way map between runtime and world ids built from it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/sqlite.h"
#include "core/world/material.h"

namespace orrvik_core::persist {

/// A material's id in one world's `id_map`; all 65,536 values are valid.
using WorldMaterialId = std::uint16_t;

namespace id_map_error {
/// A database failure; the SQLite error is the source.
struct Sql {
  std::string message() const { return "world database error while mapping material ids"; }
};
/// A stored row whose number is not in 0..=65535.
struct IdOutOfRange {
  std::string name;      // the row's material name
  std::int64_t numeric;  // the stored number
  std::string message() const;
};
/// A new name found no free world id.
struct Exhausted {
  std::string message() const { return "world material id space is exhausted"; }
};
/// The registry refused a stored name that no loaded mod registers; its `MaterialRegistryError`
/// is the source.
struct Alias {
  std::string name;  // the stored name
  std::string message() const;
};
/// A runtime id the map has no world id for.
struct UnmappedRuntimeId {
  MaterialId id;  // the runtime id
  std::string message() const;
};
/// A world id the map has no runtime id for.
struct UnmappedWorldId {
  WorldMaterialId id;  // the world id
  std::string message() const;
};
}  // namespace id_map_error

/// The error of the material id table and of translating through a `MaterialMap`.
struct IdMapError
    : ErrorOf<id_map_error::Sql, id_map_error::IdOutOfRange, id_map_error::Exhausted,
              id_map_error::Alias, id_map_error::UnmappedRuntimeId, id_map_error::UnmappedWorldId> {
  using ErrorOf::ErrorOf;
  /// A database failure as `Sql` with the SQLite error as source.
  IdMapError(sqlite::SqlError e)  // NOLINT(google-explicit-constructor)
      : ErrorOf(id_map_error::Sql{}, make_source(std::move(e))) {}
};

/// The translation between the running engine's material ids and one world's ids.
/// Immutable once built; copy it whole where another component needs its own.
class MaterialMap {
 public:
  /// The pass-through map: every id translates to itself (used by clients, which decode
  /// the server world's ids as they come).
  static MaterialMap identity();

  /// The world id of runtime id `id` (unchanged for the identity map). Errors:
  /// `UnmappedRuntimeId` when the map has no world id for it.
  [[nodiscard]] std::expected<WorldMaterialId, IdMapError> to_world(MaterialId id) const {
    if (identity_) return id;
    if (id < to_world_.size() && to_world_[id]) return *to_world_[id];
    return std::unexpected(IdMapError(id_map_error::UnmappedRuntimeId{id}));
  }
  /// The runtime id of world id `id` (unchanged for the identity map). Errors:
  /// `UnmappedWorldId` when no runtime material has it.
  [[nodiscard]] std::expected<MaterialId, IdMapError> to_runtime(WorldMaterialId id) const;

  /// True for the pass-through map.
  bool is_identity() const { return identity_; }
  /// Runtime materials registered for stored names that no loaded mod registers.
  const std::set<MaterialId>& aliases() const { return aliases_; }
  /// Entry r: the world id of runtime id r, none when it has none. Its length is the
  /// registry's size when the map was built.
  const std::vector<std::optional<WorldMaterialId>>& world_ids() const { return to_world_; }
  /// World id to runtime id.
  const std::map<WorldMaterialId, MaterialId>& runtime_ids() const { return to_runtime_; }

 private:
  friend struct IdTable;
  // Flat, indexed by runtime id: every palette entry of every saved chunk goes through it.
  // "No world id" is kept apart from the value, so world id 65535 stays translatable.
  std::vector<std::optional<WorldMaterialId>> to_world_;
  std::map<WorldMaterialId, MaterialId> to_runtime_;  // world id to runtime id
  std::set<MaterialId> aliases_;                      // runtime ids registered as aliases
  bool identity_ = false;                             // translate nothing
};

/// The in-memory copy of `id_map`; both maps always mirror the table's rows.
struct IdTable {
  std::map<std::string, WorldMaterialId> by_name;  // name to world id, in byte order
  std::map<WorldMaterialId, std::string> by_id;    // world id to name

  /// Reads every row of `id_map`. Errors: `IdOutOfRange` for a number outside
  /// 0..=65535; `Sql` for any database failure (a non-text name, a non-integer number).
  [[nodiscard]] static std::expected<IdTable, IdMapError> load(sqlite::Connection& conn);

  /// Writes the row (name, id) at once, outside any transaction ("INSERT OR REPLACE"),
  /// then records it; a row the replace removed (the same name or the same id) leaves
  /// both maps too. Errors: `Sql`, with both maps unchanged.
  [[nodiscard]] std::expected<void, IdMapError> insert(sqlite::Connection& conn,
                                                       std::string_view name, WorldMaterialId id);

  /// Gives every registry name without a row a world id (0 and 1 for the engine's two
  /// materials unless another name holds them, otherwise the smallest free id from 2), registers
  /// each stored name the registry lacks as an alias material, and builds the map. Rows written
  /// before a failure stay. Errors: `Sql`, `Exhausted`, `Alias`.
  [[nodiscard]] std::expected<MaterialMap, IdMapError> reconcile(sqlite::Connection& conn,
                                                                 material::Registry& registry);
};

}  // namespace orrvik_core::persist
