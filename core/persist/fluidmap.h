// The world's stable fluid ids: the in-memory copy of the `fluid_ids` table
// (fluid name to a world fluid id of 1 to 15) and its error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/sqlite.h"
#include "core/fluid/layer.h"
#include "core/fluid/registry.h"

namespace orrvik_core::persist {

/// The number of fluid ids a world has over its whole history (a fluid id is 4 bits,
/// 0 meaning no fluid).
inline constexpr std::uint8_t kFluidIdCount = 15;

namespace fluid_map_error {
/// A database failure; the SQLite error is the source.
struct Sql {
  std::string message() const { return "fluid id table"; }
};
/// A stored row whose number is outside 1..=15.
struct IdOutOfRange {
  std::string name;      // the row's fluid name
  std::int64_t numeric;  // the stored number
  std::string message() const;
};
/// Every world fluid id is taken; `name` found none.
struct Exhausted {
  std::string name;  // the fluid that found no id
  std::string message() const;
};
/// The fluid registry refused a placeholder; its error is the source.
struct Placeholder {
  std::string name;  // the stored fluid no loaded mod registers
  std::string message() const;
};
}  // namespace fluid_map_error

/// The error of loading or reconciling the fluid id table.
struct FluidMapError : ErrorOf<fluid_map_error::Sql, fluid_map_error::IdOutOfRange,
                               fluid_map_error::Exhausted, fluid_map_error::Placeholder> {
  using ErrorOf::ErrorOf;
  /// A database failure as `Sql` with the SQLite error as source.
  FluidMapError(sqlite::SqlError e)  // NOLINT(google-explicit-constructor)
      : ErrorOf(fluid_map_error::Sql{}, make_source(std::move(e))) {}
};

/// A fluid word whose id has no counterpart in one direction of the translation.
class UnmappedFluid : public Error {
 public:
  UnmappedFluid(std::uint8_t id, std::string_view direction) : id(id), direction(direction) {}
  /// "{direction} fluid id {id} has no counterpart in this world's fluid table".
  std::string message() const override;

  std::uint8_t id;        // the fluid id found in the word
  std::string direction;  // "session" when saving, "world" when loading
};

/// The two directions of `FluidTranslation`, as `UnmappedFluid` names them.
inline constexpr std::string_view kSessionDirection = "session";
inline constexpr std::string_view kWorldDirection = "world";

/// One 16-entry table per direction, indexed by fluid id; entry 0 is 0 (no fluid maps
/// to no fluid) and an entry of 0 for another index means that id has no counterpart.
struct FluidTranslation {
  std::array<std::uint8_t, 16> to_world{};    // runtime fluid id to world fluid id
  std::array<std::uint8_t, 16> to_runtime{};  // world fluid id to runtime fluid id

  /// Every id 0 to 15 to itself, in both directions.
  static FluidTranslation identity();
};

/// Rewrites every word of `layer` through `table` (the word rule): an amount of 0 or an
/// id of 0 gives 0; otherwise the amount, capped at 27, with the table's id. A layer that
/// ends up without fluid is dry. Errors: `UnmappedFluid` with `direction` for an id above
/// 15 or one whose entry is 0; no partial layer is returned.
[[nodiscard]] std::expected<fluid::layer::FluidLayer, UnmappedFluid> translate_fluid_layer(
    const fluid::layer::FluidLayer& layer, const std::array<std::uint8_t, 16>& table,
    std::string_view direction);

/// The in-memory copy of `fluid_ids`; both maps always hold the same pairs.
struct FluidIdTable {
  std::map<std::string, std::uint8_t> by_name;  // fluid name to world fluid id, byte order
  std::map<std::uint8_t, std::string> by_id;    // world fluid id to fluid name

  /// Reads every row of `fluid_ids`. Errors: `IdOutOfRange` for a number outside
  /// 1..=15; `Sql` for any database failure (a non-text name, a non-integer number).
  [[nodiscard]] static std::expected<FluidIdTable, FluidMapError> load(sqlite::Connection& conn);

  /// Gives each registered fluid without a row the smallest free world id from 1 (a row
  /// written at once, outside any transaction), registers each stored name no fluid has
  /// as a placeholder, and builds the translation. Rows written before a failure stay.
  /// Errors: `Exhausted` naming the fluid that found no id; `Sql`; `Placeholder`.
  [[nodiscard]] std::expected<FluidTranslation, FluidMapError> reconcile(sqlite::Connection& conn,
                                                                         fluid::Fluids& fluids);
};

}  // namespace orrvik_core::persist
