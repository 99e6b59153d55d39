// The weather functions of a mod's `game` table split over three sources (sky, flash and
// precipitation; clouds; rainbow and lightning) and what they share: the atmosphere slot,
// the colour reader and the player-and-table argument pair. Scripting sources only.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/base/uuid.h"
#include "core/script/lua_vm/present.h"
#include "core/world/atmosphere_access.h"

namespace orrvik_core::script::lua_vm {

using AtmosphereSlot = ServiceSlot<atmosphere::Access>;

/// Field `key` of the table at `table` as a colour: each channel by name (`r`, `g`, `b`),
/// else by position (1, 2, 3), `missing[i]` when given in neither; both forms are read.
/// None when the field is nil. Errors: "`{key}`: expected a table, got {type}"; a
/// channel's conversion, naming it.
[[nodiscard]] lua::Result<std::optional<std::array<float, 3>>> rgb_in(lua_State* L, int table,
                                                                      std::string_view key,
                                                                      std::array<float, 3> missing);

/// Argument 1 of `function` as a player (`player_of` under `function`) after checking that
/// argument 2 is a table or nil. Errors: the binding's argument errors; `player_of`'s.
[[nodiscard]] lua::Result<identity::PlayerUuid> player_and_table(lua_State* L,
                                                                 std::string_view function);

/// `game.set_clouds(player, spec)`.
[[nodiscard]] lua::Result<int> clouds_set(lua_State* L, const AtmosphereSlot& slot);

/// `lightning`, then `set_rainbow`, into the table at `game` (an absolute index); each
/// `lightning` has a bolt counter of its own. Errors: the allocator's refusal.
[[nodiscard]] lua::Result<void> install_lightning(lua_State* L, int game,
                                                  const AtmosphereSlot& slot);

}  // namespace orrvik_core::script::lua_vm
