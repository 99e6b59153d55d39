// The runtime half of a mod's `game` table, the functions that stay usable after the
// freeze: the ordered steps that install it, each step's installer, and the constants set
// after them. Scripting sources only: it pulls in Lua's headers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/script/lua_bind.h"

namespace orrvik_core::script {
class LuaVm;
}

namespace orrvik_core::script::lua_vm {

/// One installer: creates the closures of its step for the mod `mod_id` and sets them,
/// one key after another, in the table at `game` (an absolute index), each closure holding
/// its own reference to the slots of `vm` it reads. Errors: the allocator's refusal (the
/// keys set before it stay).
using StepInstaller = lua::Result<void> (*)(lua_State* L, int game, std::string_view mod_id,
                                            const LuaVm& vm);

/// One step of the runtime API's installation.
struct FrozenStep {
  std::string_view keys;  // the `game` keys the step sets, in order, space-separated
  StepInstaller install;  // null: a step whose functions are not built yet
};

/// The steps in installation order (the constants come after them, set by the VM).
std::span<const FrozenStep> frozen_steps();

/// The constants every `game` table holds after its runtime functions.
inline constexpr std::int64_t kChunkBlocksConstant = 16;
inline constexpr std::int64_t kUnitsPerBlockConstant = 27;
inline constexpr std::int64_t kOccupancyFull = (std::int64_t{1} << 27) - 1;
inline constexpr std::int64_t kItemsPerStackConstant = 90;
inline constexpr std::int64_t kAirConstant = 0;

// ---- Installers of the steps built so far ----

/// `get_block_id`, `block_of`, `hardness`, `tags`, `tagged`: no slot.
[[nodiscard]] lua::Result<void> install_material_lookups(lua_State* L, int game,
                                                         std::string_view mod_id, const LuaVm& vm);
/// `set_block`: the world-edit slot.
[[nodiscard]] lua::Result<void> block_writer(lua_State* L, int game, std::string_view mod_id,
                                             const LuaVm& vm);
/// `spawn_entity` (entity slot, for `mod_id`), `despawn_entity` (entity slot).
[[nodiscard]] lua::Result<void> install_spawning(lua_State* L, int game, std::string_view mod_id,
                                                 const LuaVm& vm);
/// `entity`, `set_entity`, `entities_in_radius`: the entity slot.
[[nodiscard]] lua::Result<void> install_entity_queries(lua_State* L, int game,
                                                       std::string_view mod_id, const LuaVm& vm);
/// `player_entity`, `move_player`, `select_slot`: the entity slot.
[[nodiscard]] lua::Result<void> install_player_lookup(lua_State* L, int game,
                                                      std::string_view mod_id, const LuaVm& vm);
/// `set_player_abilities`: the entity slot.
[[nodiscard]] lua::Result<void> install_abilities(lua_State* L, int game, std::string_view mod_id,
                                                  const LuaVm& vm);
/// `push_player`: the entity slot.
[[nodiscard]] lua::Result<void> install_push(lua_State* L, int game, std::string_view mod_id,
                                             const LuaVm& vm);
/// `mount`, `dismount`, `mounted`: the entity slot.
[[nodiscard]] lua::Result<void> install_mount(lua_State* L, int game, std::string_view mod_id,
                                              const LuaVm& vm);
/// `get_fluid` (fluid slot), `fluid_id` (the mod id only), `set_fluid` (fluid slot).
[[nodiscard]] lua::Result<void> fluid_functions(lua_State* L, int game, std::string_view mod_id,
                                                const LuaVm& vm);
/// `get_block`: the sight slot.
[[nodiscard]] lua::Result<void> block_reader(lua_State* L, int game, std::string_view mod_id,
                                             const LuaVm& vm);
/// `get_light`: the light slot.
[[nodiscard]] lua::Result<void> light_reader(lua_State* L, int game, std::string_view mod_id,
                                             const LuaVm& vm);
/// `surface_at`: the sight slot.
[[nodiscard]] lua::Result<void> surface_reader(lua_State* L, int game, std::string_view mod_id,
                                               const LuaVm& vm);
/// `looking_at`: the sight slot.
[[nodiscard]] lua::Result<void> crosshair_reader(lua_State* L, int game, std::string_view mod_id,
                                                 const LuaVm& vm);
/// `look_direction` (the sight slot), the part of the star step built so far.
[[nodiscard]] lua::Result<void> install_stars(lua_State* L, int game, std::string_view mod_id,
                                              const LuaVm& vm);
/// `line_of_sight` alone (sight, for `mod_id`): the head of `install_perception`.
[[nodiscard]] lua::Result<void> install_line_of_sight(lua_State* L, int game,
                                                      std::string_view mod_id, const LuaVm& vm);
/// `line_of_sight` (sight, for `mod_id`), `find_path` (path, for `mod_id`),
/// `steer_entity` (entity, then path).
[[nodiscard]] lua::Result<void> install_perception(lua_State* L, int game, std::string_view mod_id,
                                                   const LuaVm& vm);
/// `storage`: a table of `get`, `set`, `keys` over `mod_id`'s store (the storage slot).
[[nodiscard]] lua::Result<void> install_storage_api(lua_State* L, int game, std::string_view mod_id,
                                                    const LuaVm& vm);
/// `plans`: a table of `capture`, `stamp`, `info`, `list`, `forget` over `mod_id`'s plans
/// (the plan slot).
[[nodiscard]] lua::Result<void> install_plan_api(lua_State* L, int game, std::string_view mod_id,
                                                 const LuaVm& vm);
/// `set_hud` (for `mod_id`, whose values it replaces), `is_operator`, `chat_to`: the HUD
/// slot.
[[nodiscard]] lua::Result<void> install_hud_api(lua_State* L, int game, std::string_view mod_id,
                                                const LuaVm& vm);
/// `set_sky_modifier`, `flash`, `set_precipitation`, `set_clouds`, then `lightning` and
/// `set_rainbow`: the atmosphere slot.
[[nodiscard]] lua::Result<void> install_atmosphere(lua_State* L, int game, std::string_view mod_id,
                                                   const LuaVm& vm);
/// `make_container`, `open_container`, `close_container`, `container`, `break_container`,
/// `container_holder`, `containers`, `container_give`, `container_take`: the container
/// slot; containers are the world's, not a mod's.
[[nodiscard]] lua::Result<void> install_containers(lua_State* L, int game, std::string_view mod_id,
                                                   const LuaVm& vm);
}  // namespace orrvik_core::script::lua_vm
