#include "core/persist/idmap.h"

#include <limits>

#include <fmt/format.h>

namespace orrvik_core::persist {

namespace id_map_error {

std::string IdOutOfRange::message() const {
  return fmt::format("material `{}` has stored numeric id {}, which is out of range", name,
                     numeric);
}

std::string Alias::message() const {
  return fmt::format("could not alias absent material `{}`", name);
}

std::string UnmappedRuntimeId::message() const {
  return fmt::format("runtime material id {} was never reconciled against this world", id);
}

std::string UnmappedWorldId::message() const {
  return fmt::format("world material id {} is not in this world's id table", id);
}

}  // namespace id_map_error

namespace {

/// The first world id a name other than the engine's two materials can get.
constexpr std::uint32_t kFirstFreeId = 2;
constexpr std::uint32_t kLastId = std::numeric_limits<WorldMaterialId>::max();

}  // namespace

MaterialMap MaterialMap::identity() {
  MaterialMap map;
  map.identity_ = true;
  return map;
}

std::expected<MaterialId, IdMapError> MaterialMap::to_runtime(WorldMaterialId id) const {
  if (identity_) return id;
  const auto found = to_runtime_.find(id);
  if (found == to_runtime_.end()) {
    return std::unexpected(IdMapError(id_map_error::UnmappedWorldId{id}));
  }
  return found->second;
}

std::expected<IdTable, IdMapError> IdTable::load(sqlite::Connection& conn) {
  auto select = ORRVIK_TRY(conn.prepare("SELECT string_id, numeric_id FROM id_map"));
  IdTable table;
  while (ORRVIK_TRY(select.step())) {
    std::string name = ORRVIK_TRY(select.column_text(0));
    const std::int64_t numeric = ORRVIK_TRY(select.column_int64(1));
    if (numeric < 0 || numeric > kLastId) {
      return std::unexpected(IdMapError(id_map_error::IdOutOfRange{std::move(name), numeric}));
    }
    const auto id = static_cast<WorldMaterialId>(numeric);
    table.by_id[id] = name;
    table.by_name[std::move(name)] = id;
  }
  return table;
}

std::expected<void, IdMapError> IdTable::insert(sqlite::Connection& conn, std::string_view name,
                                                WorldMaterialId id) {
  auto upsert = ORRVIK_TRY(
      conn.prepare("INSERT OR REPLACE INTO id_map (string_id, numeric_id) VALUES (?1, ?2)"));
  ORRVIK_TRY(upsert.bind_all(name, id));
  ORRVIK_TRY(upsert.execute());
  // The replace deleted any row holding this name or this id; mirror that, so the maps
  // never keep a pair the table no longer has.
  std::string key(name);
  if (const auto old = by_name.find(key); old != by_name.end()) by_id.erase(old->second);
  if (const auto old = by_id.find(id); old != by_id.end()) by_name.erase(old->second);
  by_id[id] = key;
  by_name[std::move(key)] = id;
  return {};
}

std::expected<MaterialMap, IdMapError> IdTable::reconcile(sqlite::Connection& conn,
                                                          material::Registry& registry) {
  // 1. The engine's own materials keep 0 and 1 unless the table says otherwise. Where a
  // damaged table gave that id to another name, the replace would drop that name's row
  // and turn its stored blocks into the engine material: it is left alone, and the engine
  // material takes a free id in step 2 like a new name.
  for (const auto& [name, id] : {std::pair{material::kAirName, material::kAir},
                                 std::pair{material::kUnknownName, material::kUnknown}}) {
    if (!by_name.contains(std::string(name)) && !by_id.contains(id)) {
      ORRVIK_TRY(insert(conn, name, id));
    }
  }

  // 2. New names, in runtime-id order, each the smallest free id from 2. Ids are only
  // added here, so the smallest free id never decreases: one cursor serves every name.
  const std::vector<std::string> names(registry.names().begin(), registry.names().end());
  std::uint32_t candidate = kFirstFreeId;
  for (const std::string& name : names) {
    if (by_name.contains(name)) continue;
    while (candidate <= kLastId && by_id.contains(static_cast<WorldMaterialId>(candidate))) {
      ++candidate;
    }
    if (candidate > kLastId) return std::unexpected(IdMapError(id_map_error::Exhausted{}));
    ORRVIK_TRY(insert(conn, name, static_cast<WorldMaterialId>(candidate)));
  }

  // 3. Stored names no loaded mod registers become alias materials, in byte order of
  // their names (collected before any is registered), keeping their world ids.
  std::vector<std::string> vanished;
  for (const auto& [name, id] : by_name) {
    if (!registry.id_of(name)) vanished.push_back(name);
  }
  MaterialMap map;
  for (const std::string& name : vanished) {
    auto runtime = registry.register_name(name);
    if (!runtime) {
      return std::unexpected(
          IdMapError(id_map_error::Alias{name}, make_source(std::move(runtime).error())));
    }
    map.aliases_.insert(*runtime);
  }

  // 4. The map over every material the registry now holds.
  const auto all = registry.names();
  map.to_world_.assign(all.size(), std::nullopt);
  for (std::size_t r = 0; r < all.size(); ++r) {
    const auto found = by_name.find(all[r]);
    if (found == by_name.end()) continue;
    const auto runtime = static_cast<MaterialId>(r);
    map.to_world_[r] = found->second;
    map.to_runtime_[found->second] = runtime;
  }
  return map;
}

}  // namespace orrvik_core::persist
