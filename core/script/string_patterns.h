// The `string` library's pattern functions (find, match, gmatch, gsub) on the
// step-counted matcher: they behave as Lua 5.4's own and charge their steps to the entry's
// instruction budget, so a backtracking pattern ends in the budget error within the
// budget's time instead of running in C for minutes.
#pragma once

#include "core/script/lua_bind.h"

namespace orrvik_core::script::string_patterns {

/// Sets `find`, `match`, `gmatch` and `gsub` in the table on top of the stack to the
/// step-counted functions. Raises on an allocation failure: call it in a protected call.
void set_functions(lua_State* L);

/// Replaces those four functions in the state's `string` library table (the global one,
/// which the string metatable's `__index` reaches), so method calls use them too.
/// Errors: Lua's text when the functions cannot be made or stored.
[[nodiscard]] lua::Result<void> install(lua_State* L);

}  // namespace orrvik_core::script::string_patterns
