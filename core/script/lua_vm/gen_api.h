// The generation functions of each mod's `game` table, installed with the world half of
// the API in every VM (the main one and each generation worker's).
#pragma once

#include <string_view>

#include "core/script/lua_bind.h"

namespace orrvik_core::script::lua_vm {

/// Adds `density`, `map` (bound to `mod_id`), `rng_stream`, `noise_heightmap` and
/// `flat_heightmap` to the table at `game`. Errors: the allocator's refusal.
[[nodiscard]] lua::Result<void> install_generation_functions(lua_State* L, std::string_view mod_id,
                                                            int game);

}  // namespace orrvik_core::script::lua_vm
