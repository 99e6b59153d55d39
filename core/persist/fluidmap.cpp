#include "core/persist/fluidmap.h"

namespace orrvik_core::persist {

namespace fluid_map_error {

std::string IdOutOfRange::message() const {
  return "the world stores fluid `" + name + "` as id " + std::to_string(numeric) +
         ", which is outside 1..=" + std::to_string(kFluidIdCount);
}

std::string Exhausted::message() const {
  const std::string n = std::to_string(kFluidIdCount);
  return "this world has already used all " + n + " fluid ids, so `" + name +
         "` cannot be given one. Fluid ids are four bits and a world's history shares them "
         "with the current mod set; an id already in use cannot be reassigned without "
         "changing what stored chunks mean.";
}

std::string Placeholder::message() const {
  return "could not register a placeholder for the world's fluid `" + name + "`";
}

}  // namespace fluid_map_error

std::expected<FluidIdTable, FluidMapError> FluidIdTable::load(sqlite::Connection& conn) {
  auto select = ORRVIK_TRY(conn.prepare("SELECT string_id, numeric_id FROM fluid_ids"));
  FluidIdTable table;
  while (ORRVIK_TRY(select.step())) {
    std::string name = ORRVIK_TRY(select.column_text(0));
    const std::int64_t numeric = ORRVIK_TRY(select.column_int64(1));
    if (numeric < 1 || numeric > kFluidIdCount) {
      return std::unexpected(FluidMapError(FluidMapError::IdOutOfRange{std::move(name), numeric}));
    }
    const auto id = static_cast<std::uint8_t>(numeric);
    table.by_id[id] = name;
    table.by_name[std::move(name)] = id;
  }
  return table;
}

}  // namespace orrvik_core::persist
