// The world's stable fluid ids: the in-memory copy of the `fluid_ids` table
// (fluid name to a world fluid id of 1 to 15) and its error.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "core/error.h"
#include "core/sqlite.h"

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
  using Sql = fluid_map_error::Sql;
  using IdOutOfRange = fluid_map_error::IdOutOfRange;
  using Exhausted = fluid_map_error::Exhausted;
  using Placeholder = fluid_map_error::Placeholder;
  /// A database failure as `Sql` with the SQLite error as source.
  FluidMapError(sqlite::SqlError e)  // NOLINT(google-explicit-constructor)
      : ErrorOf(Sql{}, make_source(std::move(e))) {}
};

/// The in-memory copy of `fluid_ids`; both maps always hold the same pairs.
struct FluidIdTable {
  std::map<std::string, std::uint8_t> by_name;  // fluid name to world fluid id, byte order
  std::map<std::uint8_t, std::string> by_id;    // world fluid id to fluid name

  /// Reads every row of `fluid_ids`. Errors: `IdOutOfRange` for a number outside
  /// 1..=15; `Sql` for any database failure (a non-text name, a non-integer number).
  static std::expected<FluidIdTable, FluidMapError> load(sqlite::Connection& conn);
};

}  // namespace orrvik_core::persist
