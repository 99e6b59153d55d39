/*
 * Keeps a world's fluid ids stable while runtime ids follow the order in which fluids are
 * registered. `load` reads the stored pairs, `reconcile` extends them for the current registry and
 * returns a `FluidTranslation`, and `translate_fluid_layer` then rewrites layers through one of
 * its two arrays. `reconcile` relies on the maps `load` filled: run on an empty table, it would
 * hand out ids that stored rows already use.
 */
#include "core/persist/fluidmap.h"

#include <algorithm>

#include <fmt/format.h>

namespace orrvik_core::persist {

namespace fluid_map_error {

std::string IdOutOfRange::message() const {
  return fmt::format("the world stores fluid `{}` as id {}, which is outside 1..={}", name, numeric,
                     kFluidIdCount);
}

std::string Exhausted::message() const {
  const std::string n = std::to_string(kFluidIdCount);
  return "this world has already used all " + n + " fluid ids, so `" + name +
         "` cannot be given one. Fluid ids are four bits and a world's history shares them "
         "with the current mod set; an id already in use cannot be reassigned without "
         "changing what stored chunks mean.";
}

std::string Placeholder::message() const {
  return fmt::format("could not register a placeholder for the world's fluid `{}`", name);
}

}  // namespace fluid_map_error

std::string UnmappedFluid::message() const {
  return fmt::format("{} fluid id {} has no counterpart in this world's fluid table", direction,
                     id);
}

FluidTranslation FluidTranslation::identity() {
  FluidTranslation t;
  for (std::uint8_t i = 0; i < 16; ++i) t.to_world[i] = t.to_runtime[i] = i;
  return t;
}

[[nodiscard]] std::expected<fluid::layer::FluidLayer, UnmappedFluid> translate_fluid_layer(
    const fluid::layer::FluidLayer& layer, const std::array<std::uint8_t, 16>& table,
    std::string_view direction) {
  const auto* wet = layer.wet();
  if (wet == nullptr) return fluid::layer::FluidLayer();
  // Words start at 0, so each one the loop skips comes out dry.
  std::vector<fluid::Fluid> words(wet->words.size(), 0);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const fluid::Fluid word = wet->words[i];
    const std::uint32_t amount = fluid::amount_of(word);
    const std::uint32_t id = fluid::id_bits(word);
    // Must come before the table check: entry 0 is 0 and would be reported as unmapped. A word
    // with no amount is also dropped here, whatever its id.
    if (amount == 0 || id == 0) continue;
    // The range test goes first, so `table` is not read past its end.
    if (id > fluid::kMaxFluidId || table[id] == 0) {
      return std::unexpected(UnmappedFluid(static_cast<std::uint8_t>(id), direction));
    }
    // With `table[3]` at 7, a word of id 3 and amount 30 becomes id 7 and amount 27.
    words[i] = fluid::make_word(table[id], std::min(amount, fluid::kMaxAmount));
  }
  return fluid::layer::FluidLayer::from_blocks(words);
}

std::expected<FluidIdTable, FluidMapError> FluidIdTable::load(sqlite::Connection& conn) {
  auto select = ORRVIK_TRY(conn.prepare("SELECT string_id, numeric_id FROM fluid_ids"));
  FluidIdTable table;
  while (ORRVIK_TRY(select.step())) {
    std::string name = ORRVIK_TRY(select.column_text(0));
    const std::int64_t numeric = ORRVIK_TRY(select.column_int64(1));
    // Tested at 64 bits, before the narrowing below: 257 would otherwise turn into id 1.
    if (numeric < 1 || numeric > kFluidIdCount) {
      return std::unexpected(
          FluidMapError(fluid_map_error::IdOutOfRange{std::move(name), numeric}));
    }
    const auto id = static_cast<std::uint8_t>(numeric);
    // `by_id` copies the name first because the next line moves it away.
    table.by_id[id] = name;
    table.by_name[std::move(name)] = id;
  }
  return table;
}

std::expected<FluidTranslation, FluidMapError> FluidIdTable::reconcile(sqlite::Connection& conn,
                                                                       fluid::Fluids& fluids) {
  // 1. New names, in registration order, each the smallest free id from 1.
  std::vector<std::string> names;
  for (const auto& entry : fluids.registered) names.push_back(entry.name);
  for (const std::string& name : names) {
    if (by_name.contains(name)) continue;
    // Ids of stored names that are no longer registered count as taken. With 1, 2 and 4 in use,
    // the next new name gets 3 and the one after it 5.
    std::uint8_t id = 1;
    while (id <= kFluidIdCount && by_id.contains(id)) ++id;
    if (id > kFluidIdCount) return std::unexpected(FluidMapError(fluid_map_error::Exhausted{name}));
    auto upsert = ORRVIK_TRY(
        conn.prepare("INSERT OR REPLACE INTO fluid_ids (string_id, numeric_id) VALUES (?1, ?2)"));
    ORRVIK_TRY(upsert.bind_all(name, id));
    ORRVIK_TRY(upsert.execute());
    // The maps change only once the row is written, so a failed statement adds no pair the table
    // lacks, and the next name's search sees this id as taken.
    by_name[name] = id;
    by_id[id] = name;
  }

  // 2. Stored names no registered fluid has keep their ids through placeholders, in
  // byte order of their names (collected before any is registered).
  std::vector<std::string> vanished;
  for (const auto& [name, id] : by_name) {
    if (!fluids.id_of(name)) vanished.push_back(name);
  }
  for (const std::string& name : vanished) {
    auto placed = fluids.register_placeholder(name);
    if (!placed) {
      return std::unexpected(FluidMapError(fluid_map_error::Placeholder{name},
                                           make_source(std::move(placed).error())));
    }
  }

  // 3. Both tables over every registered fluid, placeholders included.
  FluidTranslation translation;
  for (std::size_t i = 0; i < fluids.registered.size(); ++i) {
    const auto found = by_name.find(fluids.registered[i].name);
    if (found == by_name.end()) continue;
    // Runtime ids are the registration position plus one, since 0 means no fluid. If the first
    // registered fluid has world id 5, `to_world[1]` is 5 and `to_runtime[5]` is 1.
    const auto runtime = static_cast<std::uint8_t>(i + 1);
    translation.to_world[runtime] = found->second;
    translation.to_runtime[found->second] = runtime;
  }
  return translation;
}

}  // namespace orrvik_core::persist
