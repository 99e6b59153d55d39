// The world-reading half of a mod's `game` table: blocks, light and column surfaces,
// lines of sight and what players look at, routes and steering. Each function reaches the
// world only through a service slot and answers "no world" while the slot is empty (a
// generation worker's VM, registration) or the lease holds no lent World.
// Scripting sources only: it pulls in Lua's headers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/world/coords.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_core::script::lua_vm {

/// Raised by a function whose sight or path slot is poisoned.
inline constexpr std::string_view kLeasePoisoned =
    "the world lease is poisoned; the simulation thread panicked";
/// Raised by `get_light` when its slot is poisoned.
inline constexpr std::string_view kLightPoisoned =
    "the light store is poisoned; the simulation thread panicked";

/// Runs `call(Service*)` under the slot's lock (a null pointer when the slot is empty)
/// and answers what it answers; none when the slot is poisoned. An exception leaving
/// `call` poisons the slot for good and passes on.
template <class Service, class F>
auto with_slot(const ServiceSlot<Service>& slot, F&& call)
    -> std::optional<decltype(call(static_cast<Service*>(nullptr)))> {
  std::optional<decltype(call(static_cast<Service*>(nullptr)))> answer;
  slot->with_intact([&](std::shared_ptr<Service>& held) { answer.emplace(call(held.get())); });
  return answer;
}

/// The `domain` field of the table at `table`: "overworld" when absent, nil or empty,
/// else the text unchanged. Errors: the field's conversion error, as an argument error of
/// `function` at `position`.
[[nodiscard]] lua::Result<std::string> domain_of(lua_State* L, int table, std::string_view function,
                                                 int position);

/// The block position argument at `position` of `function`: a table whose `x`, `y`, `z`
/// are read in that order as signed 32-bit integers, then its `domain`.
/// Errors: the binding's argument error for a value that is not a table, or naming the
/// field that does not convert.
[[nodiscard]] lua::Result<std::pair<std::string, BlockPos>> block_position_argument(
    lua_State* L, int position, std::string_view function);

/// `x`, `y`, `z` of the table argument at `position` of `function`, read in that order as
/// numbers (positions in blocks, fractions kept). Errors: the binding's argument error for
/// a value that is not a table, or naming the first field that does not convert (nil
/// included).
[[nodiscard]] lua::Result<std::array<double, 3>> point_argument(lua_State* L, int position,
                                                                std::string_view function);

// ---- Installers, run by `load_mod` while it fills a mod's `game` table ----
// Each stores its functions in the table at `game`, each holding its own reference to
// the slots it reads. Errors: the allocator's refusal (the first function not made or
// stored).

/// `get_block` (sight), `get_light` (light), `surface_at` (sight).
[[nodiscard]] lua::Result<void> install_world_readers(lua_State* L, int game,
                                                      const ServiceSlots& slots);
/// `looking_at`, `look_direction`, `line_of_sight` (for `mod_id`, named in its no-world
/// event), all over the sight slot.
[[nodiscard]] lua::Result<void> install_sight(lua_State* L, int game, std::string_view mod_id,
                                              const ServiceSlot<sight::Access>& slot);
/// `find_path` (path, for `mod_id`), `steer_entity` (entity, then path).
[[nodiscard]] lua::Result<void> install_paths(lua_State* L, int game, std::string_view mod_id,
                                              const ServiceSlots& slots);

}  // namespace orrvik_core::script::lua_vm
