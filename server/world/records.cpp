// The records a world keeps beside its chunks, each read or written with one timed
// database call: player slots, containers, mod storage, plans; and the removal of a
// destroyed domain.
#include "server/world/world.h"

namespace orrvik_server::world {

namespace inventory = orrvik_core::inventory;

// A database failure leaves through the outer result, while an empty optional is a valid answer:
// the database gave nothing for this player. Only the `slots` of the decoded record are passed on.
WorldResult<std::optional<inventory::Slots>> World::load_player_slots(
    const orrvik_core::identity::PlayerUuid& player, const inventory::Slots& fresh) {
  const std::string hex = player.to_hex();
  auto decoded =
      ORRVIK_TRY(sql_calls.time("load player", [&] { return db_.load_player_slots(hex, fresh); }));
  if (!decoded) return std::nullopt;
  return std::move(decoded->slots);
}

// The key is the same hex text that `load_player_slots` uses; the two must stay alike, or saved
// slots are not found again.
WorldResult<void> World::save_player_slots(const orrvik_core::identity::PlayerUuid& player,
                                           const inventory::Slots& slots) {
  const std::string hex = player.to_hex();
  return sql_calls.time("save player", [&] { return db_.save_player_slots(hex, slots); });
}

WorldResult<StoredContainers> World::load_containers(
    const std::function<std::optional<std::size_t>(std::string_view)>& slots_of) {
  auto decoded = ORRVIK_TRY(
      sql_calls.time("load containers", [&] { return db_.load_container_views(slots_of); }));
  StoredContainers out;
  out.containers.reserve(decoded.size());
  for (auto& container : decoded) {
    // Losses are summed over the containers, and a container that lost something is still
    // returned: `lost` values of 0, 2 and 1 give three views and `dropped` 3.
    out.dropped += container.lost;
    out.containers.push_back(std::move(container.view));
  }
  return out;
}

// Written at once, with no dirty list behind it as chunks have; on an error the caller must still
// hold the slots to try again.
WorldResult<void> World::save_container(std::string_view name, const inventory::View& slots) {
  return sql_calls.time("save container", [&] { return db_.save_container_view(name, slots); });
}

WorldResult<void> World::delete_container(std::string_view name) {
  return sql_calls.time("delete container", [&] { return db_.delete_container(name); });
}

WorldResult<std::map<std::string, orrvik_core::storage::Value>> World::load_mod_storage(
    std::string_view mod_id) {
  return sql_calls.time("load mod storage", [&] { return db_.load_mod_storage(mod_id); });
}

// Timed under the same label as `load_mod_storage`, so the timings count both loads together.
WorldResult<std::vector<orrvik_core::storage::StoredPair>> World::load_mod_storage_within(
    std::string_view mod_id, std::uint64_t keep_bytes) {
  return sql_calls.time("load mod storage",
                        [&] { return db_.load_mod_storage_within(mod_id, keep_bytes); });
}

WorldResult<void> World::save_mod_storage_changes(
    std::string_view mod_id, const std::vector<orrvik_core::persist::StorageChange>& changes) {
  return sql_calls.time("save mod storage",
                        [&] { return db_.save_mod_storage_changes(mod_id, changes); });
}

WorldResult<std::vector<std::string>> World::plan_names(std::string_view mod_id) {
  return sql_calls.time("plan names", [&] { return db_.plan_names(mod_id); });
}

// An empty optional and an error are different answers, so a caller must test the result before it
// looks at the plan.
WorldResult<std::optional<orrvik_core::plan::Plan>> World::load_plan(std::string_view mod_id,
                                                                     std::string_view name) {
  return sql_calls.time("load plan", [&] { return db_.load_plan(mod_id, name); });
}

WorldResult<void> World::save_plan(std::string_view mod_id, std::string_view name,
                                   const orrvik_core::plan::Plan& plan) {
  return sql_calls.time("save plan", [&] { return db_.save_plan(mod_id, name, plan); });
}

WorldResult<bool> World::delete_plan(std::string_view mod_id, std::string_view name) {
  return sql_calls.time("delete plan", [&] { return db_.delete_plan(mod_id, name); });
}

// Erasing the Space discards its chunks together with its dirty and arrived lists, so no later
// save pass writes the domain back. Chunk pointers obtained for this domain dangle afterwards.
WorldResult<void> World::forget_domain(std::string_view domain) {
  // Rows first: dropping the Space only after they are gone keeps memory and database in
  // agreement, and a refused removal loses no unsaved edit.
  ORRVIK_TRY(sql_calls.time("remove domain", [&] { return db_.remove_domain(domain); }));
  // A domain that was never touched in memory has no Space; removing its rows alone is a full
  // success.
  if (const auto found = spaces_.find(domain); found != spaces_.end()) spaces_.erase(found);
  return {};
}

}  // namespace orrvik_server::world
