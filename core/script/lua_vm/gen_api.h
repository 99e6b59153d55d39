// The generation functions of each mod's `game` table, three steps of the runtime API
// installed in every VM (the main one and each generation worker's).
#pragma once

#include <string_view>

#include "core/script/lua_bind.h"

namespace orrvik_core::script {
class LuaVm;
}

namespace orrvik_core::script::lua_vm {

// Each sets its keys in the table at `game` in the order named. Errors: the allocator's
// refusal (the keys set before it stay).

/// `noise_heightmap`.
[[nodiscard]] lua::Result<void> install_noise_heightmap(lua_State* L, int game,
                                                        std::string_view mod_id, const LuaVm& vm);
/// `density`; `schematic`, `schematic_shapes`, `stamp_schematic` (the domain and plan
/// slots); `map` (for `mod_id`).
[[nodiscard]] lua::Result<void> install_generation_tables(lua_State* L, int game,
                                                          std::string_view mod_id,
                                                          const LuaVm& vm);
/// `flat_heightmap`, `rng_stream`.
[[nodiscard]] lua::Result<void> install_flat_and_streams(lua_State* L, int game,
                                                         std::string_view mod_id,
                                                         const LuaVm& vm);

}  // namespace orrvik_core::script::lua_vm
