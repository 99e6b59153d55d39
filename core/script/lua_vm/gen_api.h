// The generation functions of each mod's `game` table, installed with the world half of
// the API in every VM (the main one and each generation worker's).
#pragma once

#include <string_view>

#include "core/script/lua_bind.h"
#include "core/script/lua_vm/schematic_handle.h"

namespace orrvik_core::script::lua_vm {

/// Adds `density`, `map` (bound to `mod_id`), `rng_stream`, `noise_heightmap`,
/// `flat_heightmap`, then `schematic`, `schematic_shapes` and `stamp_schematic` (reaching
/// `services`) to the table at `game`. Errors: the allocator's refusal.
[[nodiscard]] lua::Result<void> install_generation_functions(lua_State* L, std::string_view mod_id,
                                                            int game, StampServices services);

}  // namespace orrvik_core::script::lua_vm
