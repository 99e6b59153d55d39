// The state-wide guards of the sandbox: the base and coroutine functions that every mod
// environment shares, replaced so that no mod code outlives its budget or the collector.
#pragma once

#include <string_view>

#include "core/script/lua_bind.h"

namespace orrvik_core::script::sandbox {

/// Replaces, in the state's own global table (and so in every environment copied from
/// it), `pcall`, `xpcall`, `coroutine.create`, `coroutine.resume` and `coroutine.wrap` by
/// forms that re-raise an exhausted budget and run coroutines under the resumer's hook,
/// each coroutine's body inside a protected call of its own so that no `__close` handler
/// of a coroutine runs with hooks off; `setmetatable` by one
/// that refuses a metatable with a raw `__gc` field (finalizers run without hooks) or with
/// weak keys (the collector's ephemeron pass is quadratic), and guards a table once it
/// serves as a metatable so neither can be added later (`getmetatable` and `rawset` see
/// through and honour the guard); `collectgarbage` by one that accepts only "collect",
/// "step", "count" and "isrunning"; `coroutine.close` by one whose nesting is bounded; the
/// pattern functions of `string` by the step-counted ones (core/script/string_patterns.h).
/// Then seals `string`, `table`, `math`, `coroutine`, `utf8` and the string metatable:
/// the fields they hold now cannot be changed (other fields of a library are the mods'
/// shared ones, seen by every mod), and `rawset` cannot write past the seal. A library the
/// state did not open (coroutine or utf8 in a state that never loads them) is passed over.
/// Errors: Lua's text when a function cannot be made or stored.
[[nodiscard]] lua::Result<void> install_guards(lua_State* L);

/// Replaces the function on top by one charged by the library row `name` of the cost table
/// (core/script/engine_costs.h), as the library functions are: for a function the sandbox
/// makes beside the library (`load`, `game.log`), whose cost lives in the same table.
/// Errors: a name with no row of the `kText` or `kSlice` rule (the function is then gone);
/// Lua's text when the closure cannot be made (the function is then gone).
[[nodiscard]] lua::Result<void> charge_as(lua_State* L, std::string_view name);

/// The cost row the library function at `index` charges by: a wrapped function's, or one
/// of the sandbox's own that charge themselves (select, table.sort); null for any other
/// value (an engine function's row is `lua::declared_cost`'s). Never raises.
const engine_costs::Cost* declared_cost(lua_State* L, int index);

}  // namespace orrvik_core::script::sandbox
